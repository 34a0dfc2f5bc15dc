/*
 * Implements the error types that the transport set can wrap, and flattens a chain of causes into
 * one base error. A chain is read through `source()`, from the outermost error inwards, and
 * rebuilt from the innermost outwards. Message texts serve logs and higher layers, while the
 * diagnostic forms nest the type names and pass free text through one quoting routine.
 * Operating-system errors get their kind from the errno value, and UTF-8 errors are created only
 * by checking bytes.
 */
#include "transport/error_foreign.h"

#include <cerrno>
#include <ostream>
#include <system_error>

#include <fmt/core.h>

#include "transport/utf8.h"

namespace qs::error {

namespace {

// The chain's texts, head first, without a text that repeats the one before.
std::vector<std::string> chain_texts(const Cause& head) {
  // The result holds at least the text of `head`, which `to_base` relies on when it takes the last
  // element.
  std::vector<std::string> texts;
  for (const Cause* c = &head; c != nullptr; c = c->source()) {
    std::string t = c->to_string();
    // Only neighbours are compared, so an equal text further along the chain stays. A default
    // `P256Error` and its cause both read "elliptic curve error", which is kept once.
    if (!texts.empty() && texts.back() == t) continue;
    texts.push_back(std::move(t));
  }
  return texts;
}

// A base-library error seen as a cause: its full text, no further cause.
class BaseErrorCause final : public Cause {
 public:
  // `source()` isn't overridden, so a chain ends here; whatever causes the base error has are seen
  // only through its own text.
  explicit BaseErrorCause(qs::Error e) : e_(std::move(e)) {}
  std::string to_string() const override { return e_.to_string(); }
  std::string debug_string() const override { return "Error(" + quoted(e_.to_string()) + ")"; }

 private:
  qs::Error e_;
};

}  // namespace

qs::Error to_base(const Cause& head) {
  std::vector<std::string> texts = chain_texts(head);
  qs::Error out(std::move(texts.back()));
  // Wraps from the inside out, because a base error takes its cause at construction. With texts A,
  // B, C, `out` starts as C, then becomes B caused by C, then A caused by that. The test compares
  // before it decrements, so the unsigned index ends cleanly and a single text skips the loop.
  for (std::size_t i = texts.size() - 1; i-- > 0;) out = qs::Error(std::move(texts[i]), std::move(out));
  return out;
}

std::string chain_to_string(const Cause& head) { return to_base(head).to_string(); }

std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto s = transport::utf8::step_at(text, pos);
    // Bytes that don't form valid UTF-8 are written one by one in hex, so the output stays
    // readable and shows the exact bytes. The cast to unsigned char makes byte 0xff come out as
    // `\xff` even where char is signed.
    if (!s.valid) {
      for (std::size_t k = 0; k < s.len; ++k)
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos + k]));
      pos += s.len;
      continue;
    }
    // A valid multi-byte character is copied whole, so "é" appears as itself.
    if (s.len > 1) {
      out.append(text.substr(pos, s.len));
      pos += s.len;
      continue;
    }
    // What is left is a single valid byte, so the switch can work on one char.
    const char c = text[pos++];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Takes the base class, so the virtual call prints whichever concrete error is passed.
std::ostream& operator<<(std::ostream& os, const Cause& c) { return os << c.to_string(); }

// ForeignError

ForeignError::ForeignError(std::string type_name, std::string text)
    : type_name_(std::move(type_name)), text_(std::move(text)) {}

// The cause sits behind a shared pointer because a class can't hold itself by value. It is const,
// so copies of the error can share it.
ForeignError::ForeignError(std::string type_name, std::string text, ForeignError cause)
    : type_name_(std::move(type_name)),
      text_(std::move(text)),
      cause_(std::make_shared<const ForeignError>(std::move(cause))) {}

// Each of these factories uses a fixed type name and text, so two errors from the same one compare
// equal.
ForeignError ForeignError::aead() { return ForeignError("AeadError", "aead error"); }
ForeignError ForeignError::invalid_length() { return ForeignError("InvalidLength", "invalid length"); }
ForeignError ForeignError::elliptic_curve() {
  return ForeignError("EllipticCurveError", "elliptic curve error");
}

std::string ForeignError::debug_string() const { return type_name_ + "(" + quoted(text_) + ")"; }

// OsError

std::string_view io_error_kind_name(IoErrorKind kind) {
  // Without a default case, compilers can warn when an enumerator is added but not named here. The
  // return after the switch covers values cast from outside the enumeration.
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::NetworkUnreachable: return "NetworkUnreachable";
    case IoErrorKind::HostUnreachable: return "HostUnreachable";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
  }
  return "Other";
}

// Several codes may map to one kind, so the kind can't be turned back into a code; `OsError` keeps
// both.
IoErrorKind io_error_kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // On platforms such as Linux EAGAIN and EWOULDBLOCK are the same number, and a duplicate case
    // label wouldn't compile, hence the preprocessor test. ENOTSUP and EOPNOTSUPP below are
    // handled the same way.
    case EAGAIN: return IoErrorKind::WouldBlock;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return IoErrorKind::WouldBlock;
#endif
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP: return IoErrorKind::Unsupported;
#endif
    case ENOMEM: return IoErrorKind::OutOfMemory;
    // `InvalidData`, `WriteZero` and `UnexpectedEof` are never produced from a code; an `OsError`
    // gets them only through the constructor that takes a kind and a message.
    default: return IoErrorKind::Other;
  }
}

// The message comes from the system's error category, so its wording depends on the platform;
// tests for a particular failure should use the kind or the code.
OsError OsError::from_errno(int code) {
  return OsError(io_error_kind_of_errno(code), code,
                 std::error_code(code, std::system_category()).message());
}

// Call this straight after the failing call, because any library call in between may overwrite
// errno.
OsError OsError::last() { return from_errno(errno); }

// The empty code marks an error that didn't come from errno and selects the plain text and the
// `Custom` diagnostic form.
OsError::OsError(IoErrorKind kind, std::string message)
    : kind_(kind), code_(std::nullopt), message_(std::move(message)) {}

std::string OsError::to_string() const {
  // On Linux, code 2 gives "No such file or directory (os error 2)".
  if (code_) return fmt::format("{} (os error {})", message_, *code_);
  return message_;
}

std::string OsError::debug_string() const {
  if (code_) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *code_,
                       io_error_kind_name(kind_), quoted(message_));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_), quoted(message_));
}

// IoError, StdError, P256Error

std::string IoError::to_string() const { return "io error: " + inner_.to_string(); }
std::string IoError::debug_string() const { return "IoError(" + inner_.debug_string() + ")"; }

// The base error is put behind a `Cause` adapter so that both constructors fill the same pointer
// type. Its diagnostic form then reads `StdError(Error("..."))`.
StdError::StdError(const qs::Error& e) : inner_(std::make_shared<const BaseErrorCause>(e)) {}
std::string StdError::debug_string() const { return "StdError(" + inner_->debug_string() + ")"; }

std::string P256Error::debug_string() const { return "P256Error(" + inner_.debug_string() + ")"; }

// AddrParseError

namespace {
// Supplies the short names for the diagnostic form; the message text has its own wording below.
std::string_view addr_kind_name(AddrParseError::Kind k) {
  switch (k) {
    case AddrParseError::Kind::Ip: return "Ip";
    case AddrParseError::Kind::Ipv4: return "Ipv4";
    case AddrParseError::Kind::Ipv6: return "Ipv6";
    case AddrParseError::Kind::Socket: return "Socket";
    case AddrParseError::Kind::SocketV4: return "SocketV4";
    case AddrParseError::Kind::SocketV6: return "SocketV6";
  }
  return "Ip";
}
}  // namespace

std::string AddrParseError::to_string() const {
  switch (kind_) {
    case Kind::Ip: return "invalid IP address syntax";
    case Kind::Ipv4: return "invalid IPv4 address syntax";
    case Kind::Ipv6: return "invalid IPv6 address syntax";
    case Kind::Socket: return "invalid socket address syntax";
    case Kind::SocketV4: return "invalid IPv4 socket address syntax";
    case Kind::SocketV6: return "invalid IPv6 socket address syntax";
  }
  // Reached only for a value outside the enumeration, since each enumerator returns above.
  return "invalid address syntax";
}

std::string AddrParseError::debug_string() const {
  return "AddrParseError(" + std::string(addr_kind_name(kind_)) + ")";
}

// ParseIntError

std::string ParseIntError::to_string() const {
  switch (kind_) {
    case Kind::Empty: return "cannot parse an integer from empty text";
    case Kind::InvalidDigit: return "invalid digit in integer text";
    case Kind::PosOverflow: return "integer too large for its type";
    case Kind::NegOverflow: return "integer too small for its type";
    case Kind::Zero: return "integer must not be zero";
  }
  return "invalid integer";
}

std::string ParseIntError::debug_string() const {
  // The initial value keeps `k` defined even if no case matches.
  std::string_view k = "Empty";
  switch (kind_) {
    case Kind::Empty: k = "Empty"; break;
    case Kind::InvalidDigit: k = "InvalidDigit"; break;
    case Kind::PosOverflow: k = "PosOverflow"; break;
    case Kind::NegOverflow: k = "NegOverflow"; break;
    case Kind::Zero: k = "Zero"; break;
  }
  return fmt::format("ParseIntError {{ kind: {} }}", k);
}

// Utf8Error

std::optional<Utf8Error> Utf8Error::check(std::vector<std::uint8_t> bytes) {
  // The view borrows the buffer of `bytes`, so the search has to finish before the vector is moved
  // into the error below.
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto inv = transport::utf8::first_invalid(view);
  if (!inv) return std::nullopt;
  return Utf8Error(std::move(bytes), inv->valid_up_to, inv->error_len);
}

std::string Utf8Error::to_string() const {
  // A missing length means the bytes stop in the middle of a character, so more input might have
  // completed it. With a valid prefix of 1 the text is "incomplete utf-8 byte sequence from index
  // 1"; with a length of 1 as well it is "invalid utf-8 sequence of 1 bytes from index 1".
  if (error_len_) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len_, valid_up_to_);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to_);
}

std::string Utf8Error::debug_string() const {
  std::string bytes;
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i) bytes += ", ";
    // Bytes are listed as decimal numbers: 0x61 followed by 0xff shows as `97, 255`. The whole
    // buffer is printed, so the result grows with the input.
    bytes += std::to_string(bytes_[i]);
  }
  const std::string len = error_len_ ? fmt::format("Some({})", *error_len_) : std::string("None");
  return fmt::format("FromUtf8Error {{ bytes: [{}], error: Utf8Error {{ valid_up_to: {}, error_len: {} }} }}",
                     bytes, valid_up_to_, len);
}

}  // namespace qs::error
