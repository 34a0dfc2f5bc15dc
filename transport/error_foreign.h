// Errors of other facilities that travel inside the transport error set, and
// `Cause`, the interface through which a chain of underlying causes is read.
//
// Each type here is a plain value: it owns what it carries and can be moved
// to and read from any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qs::error {

// One link of an error chain: a message text, a diagnostic form and the
// underlying cause (or none). Walk a chain with
//   for (const Cause* c = &err; c != nullptr; c = c->source()) ...
class Cause {
 public:
  virtual ~Cause() = default;
  // The message text, as log lines and higher layers show it.
  virtual std::string to_string() const = 0;
  // The diagnostic form: the type's structure, for developers.
  virtual std::string debug_string() const = 0;
  // The underlying cause, or nullptr. The pointer lives as long as this value.
  virtual const Cause* source() const { return nullptr; }

 protected:
  Cause() = default;
  Cause(const Cause&) = default;
  Cause(Cause&&) = default;
  Cause& operator=(const Cause&) = default;
  Cause& operator=(Cause&&) = default;
};

// A chain as one base error: the text of `head`, then the texts of its causes
// as the base error's causes. A cause whose text repeats the one before it
// (an I/O wrapper shows its I/O error's text) is left out.
qs::Error to_base(const Cause& head);

// The chain's texts joined with ": ", repeated texts left out as above.
std::string chain_to_string(const Cause& head);

// An error of a facility that gives only a kind name and a text (certificate
// generation, key encodings, ciphers, URL parsing, ...). It may have a cause
// of the same form.
class ForeignError final : public Cause {
 public:
  ForeignError(std::string type_name, std::string text);
  ForeignError(std::string type_name, std::string text, ForeignError cause);

  // The failure of an AEAD cipher (AES-GCM), which carries no detail.
  static ForeignError aead();
  // An invalid key or nonce length given to a cipher.
  static ForeignError invalid_length();
  // A failure of elliptic-curve arithmetic, which carries no detail.
  static ForeignError elliptic_curve();

  const std::string& type_name() const { return type_name_; }
  const std::string& text() const { return text_; }

  std::string to_string() const override { return text_; }
  // TypeName("text")
  std::string debug_string() const override;
  const Cause* source() const override { return cause_.get(); }

  // Same type name and text (causes are not compared).
  friend bool operator==(const ForeignError& a, const ForeignError& b) {
    return a.type_name_ == b.type_name_ && a.text_ == b.text_;
  }

 private:
  std::string type_name_;
  std::string text_;
  std::shared_ptr<const ForeignError> cause_;
};

// The kind of an operating-system I/O error, independent of the exact code.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkUnreachable,
  HostUnreachable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

std::string_view io_error_kind_name(IoErrorKind kind);
// The kind an errno value stands for (Other for codes without a kind).
IoErrorKind io_error_kind_of_errno(int code);

// An operating-system I/O error: an OS error code, or a kind with a message
// (for failures that have no errno, such as the resolver's).
class OsError final : public Cause {
 public:
  // From an errno value; the kind follows from the code.
  static OsError from_errno(int code);
  // From the current errno.
  static OsError last();
  OsError(IoErrorKind kind, std::string message);

  IoErrorKind kind() const { return kind_; }
  std::optional<int> code() const { return code_; }

  // "<system text> (os error <code>)" or the message.
  std::string to_string() const override;
  // Os { code: 2, kind: NotFound, message: "..." } or
  // Custom { kind: InvalidInput, error: "..." }
  std::string debug_string() const override;

  friend bool operator==(const OsError& a, const OsError& b) {
    return a.kind_ == b.kind_ && a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  OsError(IoErrorKind kind, std::optional<int> code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}
  IoErrorKind kind_;
  std::optional<int> code_;
  std::string message_;
};

// The transport's wrapper of an I/O error. Two are equal when the kinds of
// their I/O errors are equal; codes and messages are not compared.
class IoError final : public Cause {
 public:
  explicit IoError(OsError inner) : inner_(std::move(inner)) {}

  const OsError& inner() const { return inner_; }
  IoErrorKind kind() const { return inner_.kind(); }

  // "io error: " followed by the I/O error's text.
  std::string to_string() const override;
  // IoError(<the I/O error's diagnostic form>)
  std::string debug_string() const override;
  const Cause* source() const override { return &inner_; }

  friend bool operator==(const IoError& a, const IoError& b) { return a.kind() == b.kind(); }

 private:
  OsError inner_;
};

// Any other error, owned and immutable, so it can be read from several
// threads. It shows the wrapped error's text unchanged and ends the chain.
// Never equal to anything, itself included.
class StdError final : public Cause {
 public:
  template <class E>
    requires std::derived_from<E, Cause> && (!std::same_as<E, StdError>)
  explicit StdError(E e) : inner_(std::make_shared<const E>(std::move(e))) {}
  // A base-library error: its full text (with causes) becomes the text.
  explicit StdError(const qs::Error& e);

  const Cause& inner() const { return *inner_; }

  std::string to_string() const override { return inner_->to_string(); }
  // StdError(<the wrapped error's diagnostic form>)
  std::string debug_string() const override;

  friend bool operator==(const StdError&, const StdError&) { return false; }

 private:
  std::shared_ptr<const Cause> inner_;
};

// An error of the P-256 elliptic-curve arithmetic (no detail). Its cause is
// the elliptic-curve error. Never equal to anything, itself included.
class P256Error final : public Cause {
 public:
  P256Error() : inner_(ForeignError::elliptic_curve()) {}
  explicit P256Error(ForeignError inner) : inner_(std::move(inner)) {}

  const ForeignError& inner() const { return inner_; }

  std::string to_string() const override { return inner_.to_string(); }
  // P256Error(<the elliptic-curve error's diagnostic form>)
  std::string debug_string() const override;
  const Cause* source() const override { return &inner_; }

  friend bool operator==(const P256Error&, const P256Error&) { return false; }

 private:
  ForeignError inner_;
};

// Text that is not an IP address or socket address.
class AddrParseError final : public Cause {
 public:
  enum class Kind : std::uint8_t { Ip, Ipv4, Ipv6, Socket, SocketV4, SocketV6 };
  explicit AddrParseError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }

  std::string to_string() const override;
  // AddrParseError(Socket)
  std::string debug_string() const override;

  friend bool operator==(const AddrParseError& a, const AddrParseError& b) { return a.kind_ == b.kind_; }

 private:
  Kind kind_;
};

// Text that is not an integer of the wanted type.
class ParseIntError final : public Cause {
 public:
  enum class Kind : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow, Zero };
  explicit ParseIntError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }

  std::string to_string() const override;
  // ParseIntError { kind: InvalidDigit }
  std::string debug_string() const override;

  friend bool operator==(const ParseIntError& a, const ParseIntError& b) { return a.kind_ == b.kind_; }

 private:
  Kind kind_;
};

// Bytes that are not valid UTF-8, kept together with where they go wrong.
class Utf8Error final : public Cause {
 public:
  // The error for `bytes`, or nothing when they are valid UTF-8.
  static std::optional<Utf8Error> check(std::vector<std::uint8_t> bytes);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  // The length of the valid prefix.
  std::size_t valid_up_to() const { return valid_up_to_; }
  // The length of the invalid sequence, or nothing when the bytes end in the
  // middle of a sequence.
  std::optional<std::uint8_t> error_len() const { return error_len_; }

  std::string to_string() const override;
  // FromUtf8Error { bytes: [...], error: Utf8Error { valid_up_to: 2, error_len: Some(1) } }
  std::string debug_string() const override;

  friend bool operator==(const Utf8Error& a, const Utf8Error& b) {
    return a.bytes_ == b.bytes_ && a.valid_up_to_ == b.valid_up_to_ && a.error_len_ == b.error_len_;
  }

 private:
  Utf8Error(std::vector<std::uint8_t> bytes, std::size_t valid_up_to,
            std::optional<std::uint8_t> error_len)
      : bytes_(std::move(bytes)), valid_up_to_(valid_up_to), error_len_(error_len) {}
  std::vector<std::uint8_t> bytes_;
  std::size_t valid_up_to_;
  std::optional<std::uint8_t> error_len_;
};

// Text in double quotes with quotes, backslashes and control characters
// escaped, as diagnostic forms show texts.
std::string quoted(std::string_view text);

// Writes the message text.
std::ostream& operator<<(std::ostream& os, const Cause& c);

}  // namespace qs::error
