// The transport error set: every failure of the real-time transport (network
// helpers, STUN, TURN, ICE, DTLS, SRTP, RTP and RTCP, SCTP, data channels,
// mDNS, SDP, the peer connection) is a value of `qs::error::Error`.
//
// The variants, their order, their fields and their message texts come from
// one table, transport/error_kinds.def. Each variant has
//   - a `Kind` enumerator of the same name, to test which failure it is:
//       if (err.kind() == error::Kind::ErrChunkTooShort) ...
//   - a factory of the same name on `Error` taking the variant's fields:
//       error::Error::ErrChunkTooShort()
//       error::Error::ErrParamTypeUnhandled(typ)
//       error::Error::SrtcpSsrcDuplicated(ssrc, index)
//       error::Error::Io(error::IoError(error::OsError::from_errno(ECONNREFUSED)))
//
// An error is a plain value that owns what it carries; copies share only
// immutable wrapped errors, so errors can cross threads freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/core.h>

#include "base/result.h"
#include "transport/error_foreign.h"
#include "transport/socket_addr.h"

namespace qs::error {

enum class Kind : std::uint16_t {
#define QS_TRANSPORT_ERROR(name, shape, text) name,
#include "transport/error_kinds.def"
#undef QS_TRANSPORT_ERROR
};

inline constexpr std::size_t kKindCount = 0
#define QS_TRANSPORT_ERROR(name, shape, text) +1
#include "transport/error_kinds.def"
#undef QS_TRANSPORT_ERROR
    ;

// The variant's name ("ErrBufferFull"); empty for a value outside the set.
std::string_view kind_name(Kind kind);
// Whether the variant carries fields.
bool kind_has_fields(Kind kind);

// Fields of the variants that carry two sizes (`StapASizeLargerThanBuffer`,
// `SrtpMasterKeyLength`, ..., and the named pairs of
// `ErrFragmentBufferOverflow` {new_size, max_size} and
// `UnexpectedEndOfBuffer` {expected, actual}), in declaration order.
struct SizePair {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  friend bool operator==(const SizePair&, const SizePair&) = default;
};

// `SrtpSsrcDuplicated` (16-bit index) and `SrtcpSsrcDuplicated` (64-bit index).
struct SsrcIndex {
  std::uint32_t ssrc = 0;
  std::uint64_t index = 0;
  friend bool operator==(const SsrcIndex&, const SsrcIndex&) = default;
};

// `SyntaxError`: the text and the position (in characters) where it fails.
struct SyntaxPosition {
  std::string s;
  std::uint64_t p = 0;
  friend bool operator==(const SyntaxPosition&, const SyntaxPosition&) = default;
};

// Factory declarations by the shape of a variant's fields.
#define QS_TRANSPORT_ERROR_FACTORY_Unit(n) static Error n();
#define QS_TRANSPORT_ERROR_FACTORY_Text(n) static Error n(std::string text);
#define QS_TRANSPORT_ERROR_FACTORY_Sizes(n) static Error n(std::uint64_t first, std::uint64_t second);
#define QS_TRANSPORT_ERROR_FACTORY_FragmentSizes(n) \
  static Error n(std::uint64_t new_size, std::uint64_t max_size);
#define QS_TRANSPORT_ERROR_FACTORY_BufferSizes(n) \
  static Error n(std::uint64_t expected, std::uint64_t actual);
#define QS_TRANSPORT_ERROR_FACTORY_U8(n) static Error n(std::uint8_t value);
#define QS_TRANSPORT_ERROR_FACTORY_ParamType(n) static Error n(std::uint16_t typ);
#define QS_TRANSPORT_ERROR_FACTORY_Ssrc(n) static Error n(std::uint32_t ssrc);
#define QS_TRANSPORT_ERROR_FACTORY_SsrcIndex16(n) static Error n(std::uint32_t ssrc, std::uint16_t index);
#define QS_TRANSPORT_ERROR_FACTORY_SsrcIndex64(n) static Error n(std::uint32_t ssrc, std::uint64_t index);
#define QS_TRANSPORT_ERROR_FACTORY_Syntax(n) static Error n(std::string s, std::uint64_t p);
#define QS_TRANSPORT_ERROR_FACTORY_Addr(n) static Error n(transport::SocketAddr addr);
#define QS_TRANSPORT_ERROR_FACTORY_Foreign(n) static Error n(ForeignError e);
#define QS_TRANSPORT_ERROR_FACTORY_P256(n) static Error n(P256Error e);
#define QS_TRANSPORT_ERROR_FACTORY_ParseIp(n) static Error n(AddrParseError e);
#define QS_TRANSPORT_ERROR_FACTORY_ParseInt(n) static Error n(ParseIntError e);
#define QS_TRANSPORT_ERROR_FACTORY_Io(n) static Error n(IoError e);
#define QS_TRANSPORT_ERROR_FACTORY_Utf8(n) static Error n(Utf8Error e);
#define QS_TRANSPORT_ERROR_FACTORY_Std(n) static Error n(StdError e);

class Error final : public Cause {
 public:
  // What a variant carries; `std::monostate` for none.
  using Payload = std::variant<std::monostate, std::string, SizePair, std::uint8_t, std::uint16_t,
                               std::uint32_t, SsrcIndex, SyntaxPosition, transport::SocketAddr,
                               ForeignError, P256Error, AddrParseError, ParseIntError, IoError,
                               Utf8Error, StdError>;

  // `Other` with an empty text (a result without a value needs a default).
  Error();

#define QS_TRANSPORT_ERROR(name, shape, text) QS_TRANSPORT_ERROR_FACTORY_##shape(name)
#include "transport/error_kinds.def"
#undef QS_TRANSPORT_ERROR

  // The variant of `kind` when it carries no fields; nothing otherwise.
  static std::optional<Error> unit(Kind kind);
  // An operating-system I/O failure: `Io` around an `IoError` that owns it.
  static Error from_io(OsError e) { return Io(IoError(std::move(e))); }

  Kind kind() const { return kind_; }
  std::string_view name() const { return kind_name(kind_); }
  const Payload& payload() const { return payload_; }
  // The variant's fields as `T`, or nullptr when it carries something else:
  //   if (auto* text = err.field<std::string>()) ...
  template <class T>
  const T* field() const {
    return std::get_if<T>(&payload_);
  }

  // The message text: the variant's text with its fields filled in.
  std::string to_string() const override;
  // The diagnostic form: `ErrBufferFull`, `SrtpMasterKeyLength(16, 14)`,
  // `ErrFragmentBufferOverflow { new_size: 70000, max_size: 65536 }`,
  // `Other("text")`, `Io(IoError(Os { ... }))`.
  std::string debug_string() const override;
  // The wrapped value of the wrapped variants (except `InvalidPEM`, which
  // holds a text); nullptr for every other variant.
  const Cause* source() const override;
  // The older name of `source`.
  const Cause* cause() const { return source(); }

  // Same variant and equal fields, each by its own equality: `IoError` by
  // kind; `StdError` and `P256Error` never.
  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 private:
  Error(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

#undef QS_TRANSPORT_ERROR_FACTORY_Unit
#undef QS_TRANSPORT_ERROR_FACTORY_Text
#undef QS_TRANSPORT_ERROR_FACTORY_Sizes
#undef QS_TRANSPORT_ERROR_FACTORY_FragmentSizes
#undef QS_TRANSPORT_ERROR_FACTORY_BufferSizes
#undef QS_TRANSPORT_ERROR_FACTORY_U8
#undef QS_TRANSPORT_ERROR_FACTORY_ParamType
#undef QS_TRANSPORT_ERROR_FACTORY_Ssrc
#undef QS_TRANSPORT_ERROR_FACTORY_SsrcIndex16
#undef QS_TRANSPORT_ERROR_FACTORY_SsrcIndex64
#undef QS_TRANSPORT_ERROR_FACTORY_Syntax
#undef QS_TRANSPORT_ERROR_FACTORY_Addr
#undef QS_TRANSPORT_ERROR_FACTORY_Foreign
#undef QS_TRANSPORT_ERROR_FACTORY_P256
#undef QS_TRANSPORT_ERROR_FACTORY_ParseIp
#undef QS_TRANSPORT_ERROR_FACTORY_ParseInt
#undef QS_TRANSPORT_ERROR_FACTORY_Io
#undef QS_TRANSPORT_ERROR_FACTORY_Utf8
#undef QS_TRANSPORT_ERROR_FACTORY_Std

template <class T>
using Result = qs::Result<T, Error>;

}  // namespace qs::error

// fmt prints an error by its message text ("{}" only).
template <>
struct fmt::formatter<qs::error::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const qs::error::Error& e, Context& ctx) const {
    auto out = ctx.out();
    for (const char c : e.to_string()) *out++ = c;
    return out;
  }
};
