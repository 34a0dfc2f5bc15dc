/*
 * Builds the run-time side of the error set from the variant table: an array of names, shapes and
 * texts, and one factory definition per variant. A factory pairs a kind with the payload
 * alternative that belongs to its shape. Printing goes the other way: the kind finds its table
 * row, then the message text is filled from the payload's fields, or the shape picks the
 * diagnostic layout. That layout reads the payload by type, so shape and payload must agree for
 * each variant. The only shared state is the constant table.
 */
#include "transport/error.h"

#include <array>
#include <vector>

#include <fmt/core.h>

#include "transport/utf8.h"

namespace qs::error {

namespace {

// How a variant's fields are stored, filled into its text and printed.
enum class Shape : std::uint8_t {
  // A shape's name is pasted into the factory macro names here and in the header, so a new shape
  // needs a macro in both places and a case in `debug_fields`.
  Unit,
  Text,
  Sizes,
  FragmentSizes,
  BufferSizes,
  U8,
  ParamType,
  Ssrc,
  SsrcIndex16,
  SsrcIndex64,
  Syntax,
  Addr,
  // From here on the payload is a type derived from `Cause`, and the diagnostic form comes from
  // the wrapped value itself.
  Foreign,
  P256,
  ParseIp,
  ParseInt,
  Io,
  Utf8,
  Std,
};

struct KindInfo {
  std::string_view name;
  Shape shape;
  std::string_view text;
};

// Rows stand in the order of the `Kind` enumerators because both come from the same table, so an
// enumerator's value is its index here.
constexpr std::array<KindInfo, kKindCount> kKinds = {{
#define QS_TRANSPORT_ERROR(name, shape, text) {#name, Shape::shape, text},
#include "transport/error_kinds.def"
#undef QS_TRANSPORT_ERROR
}};

// Returns nullptr for a value outside the set, such as a `Kind` cast from a large integer; callers
// turn that into an empty or negative result.
const KindInfo* info(Kind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < kKinds.size() ? &kKinds[i] : nullptr;
}

// Replaces each "{}" of `text`, left to right, by the next of `fields`.
std::string fill(std::string_view text, const std::vector<std::string>& fields) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t next = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Once the fields run out, a further "{}" is copied as it stands, and surplus fields are
    // ignored. Inserted text isn't scanned again, so a field that itself contains "{}" can't
    // consume the next one. For example "{} of {}" with "16" and "14" gives "16 of 14".
    if (text[pos] == '{' && pos + 1 < text.size() && text[pos + 1] == '}' && next < fields.size()) {
      out += fields[next++];
      pos += 2;
    } else {
      out += text[pos++];
    }
  }
  return out;
}

// The three pieces of a syntax error's text: the characters before `p`, the
// character at `p` and the characters after it (each empty past the end).
std::vector<std::string> syntax_pieces(const SyntaxPosition& sp) {
  const std::string_view s = sp.s;
  std::size_t pos = 0;
  std::uint64_t index = 0;
  // `p` counts characters while `s` is indexed in bytes, so the walk advances by each character's
  // byte length. For "aéb" and p = 1 it stops at byte 1, `at_end` becomes 3, and the pieces are
  // "a", "é" and "b". A `p` past the end leaves the whole text in the first piece.
  while (pos < s.size() && index < sp.p) {
    pos += transport::utf8::step_at(s, pos).len;
    ++index;
  }
  const std::size_t at_end = pos < s.size() ? pos + transport::utf8::step_at(s, pos).len : pos;
  return {std::string(s.substr(0, pos)), std::string(s.substr(pos, at_end - pos)),
          std::string(s.substr(at_end))};
}

// The wrapped error of a wrapped variant; nullptr for any other payload.
const Cause* wrapped_cause(const Error::Payload& p) {
  return std::visit(
      [](const auto& v) -> const Cause* {
        // Decided at compile time for each alternative, so a new payload type derived from `Cause`
        // is picked up without a change here. The pointer refers into the payload and is valid
        // only while that payload is neither destroyed nor replaced.
        if constexpr (std::is_base_of_v<Cause, std::decay_t<decltype(v)>>) {
          return &v;
        } else {
          return nullptr;
        }
      },
      p);
}

// The fields of a payload in their plain text forms, in declaration order.
std::vector<std::string> plain_fields(const Error::Payload& p) {
  return std::visit(
      [](const auto& v) -> std::vector<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, std::string>) {
          return {v};
        } else if constexpr (std::is_same_v<T, SizePair>) {
          return {std::to_string(v.first), std::to_string(v.second)};
        } else if constexpr (std::is_integral_v<T>) {
          // std::to_string promotes a `std::uint8_t` to int, so the value 65 prints as "65" and
          // not as "A".
          return {std::to_string(v)};
        } else if constexpr (std::is_same_v<T, SsrcIndex>) {
          return {std::to_string(v.ssrc), std::to_string(v.index)};
        } else if constexpr (std::is_same_v<T, SyntaxPosition>) {
          // This one payload expands to three strings and so fills three placeholders, while
          // `debug_fields` prints the raw text and position.
          return syntax_pieces(v);
        } else if constexpr (std::is_same_v<T, transport::SocketAddr>) {
          return {v.to_string()};
        } else {
          // Stops the build when a payload alternative is added that has no branch above and isn't
          // a `Cause`.
          static_assert(std::is_base_of_v<Cause, T>);
          return {v.to_string()};
        }
      },
      p);
}

// std::get throws std::bad_variant_access if the payload isn't the alternative the shape calls
// for. The private constructor doesn't check the pair, so the factories, `unit` and the default
// constructor must keep it right.
std::string debug_fields(const KindInfo& ki, const Error::Payload& p) {
  const std::string name(ki.name);
  switch (ki.shape) {
    case Shape::Unit:
      return name;
    case Shape::Text:
      return name + "(" + quoted(std::get<std::string>(p)) + ")";
    case Shape::Sizes: {
      const auto& v = std::get<SizePair>(p);
      return fmt::format("{}({}, {})", name, v.first, v.second);
    }
    case Shape::FragmentSizes: {
      const auto& v = std::get<SizePair>(p);
      return fmt::format("{} {{ new_size: {}, max_size: {} }}", name, v.first, v.second);
    }
    case Shape::BufferSizes: {
      const auto& v = std::get<SizePair>(p);
      return fmt::format("{} {{ expected: {}, actual: {} }}", name, v.first, v.second);
    }
    case Shape::U8:
      return fmt::format("{}({})", name, std::get<std::uint8_t>(p));
    case Shape::ParamType:
      return fmt::format("{} {{ typ: {} }}", name, std::get<std::uint16_t>(p));
    case Shape::Ssrc:
      return fmt::format("{}({})", name, std::get<std::uint32_t>(p));
    // Both index widths are stored in the same 64-bit field, so one branch serves them.
    case Shape::SsrcIndex16:
    case Shape::SsrcIndex64: {
      const auto& v = std::get<SsrcIndex>(p);
      return fmt::format("{}({}, {})", name, v.ssrc, v.index);
    }
    case Shape::Syntax: {
      const auto& v = std::get<SyntaxPosition>(p);
      return fmt::format("{} {{ s: {}, p: {} }}", name, quoted(v.s), v.p);
    }
    case Shape::Addr:
      return name + "(" + std::get<transport::SocketAddr>(p).to_string() + ")";
    case Shape::Foreign:
    case Shape::P256:
    case Shape::ParseIp:
    case Shape::ParseInt:
    case Shape::Io:
    case Shape::Utf8:
    case Shape::Std:
      break;
  }
  // Reached by the shapes that wrap a `Cause`; their own diagnostic form is nested inside the
  // variant's name.
  const Cause* wrapped = wrapped_cause(p);
  return name + "(" + (wrapped ? wrapped->debug_string() : std::string()) + ")";
}

}  // namespace

std::string_view kind_name(Kind kind) {
  const KindInfo* ki = info(kind);
  return ki ? ki->name : std::string_view();
}

bool kind_has_fields(Kind kind) {
  const KindInfo* ki = info(kind);
  return ki != nullptr && ki->shape != Shape::Unit;
}

// The payload has to be a string, even an empty one: with std::monostate, printing the diagnostic
// form of this text variant would throw.
Error::Error() : kind_(Kind::Other), payload_(std::in_place_type<std::string>) {}

// Factory definitions by shape.
#define QS_FACTORY_Unit(n) \
  Error Error::n() { return Error(Kind::n, std::monostate{}); }
#define QS_FACTORY_Text(n) \
  Error Error::n(std::string text) { return Error(Kind::n, Payload(std::in_place_type<std::string>, std::move(text))); }
#define QS_FACTORY_Sizes(n) \
  Error Error::n(std::uint64_t first, std::uint64_t second) { return Error(Kind::n, SizePair{first, second}); }
// The size pairs share one payload type, so argument order alone decides which number is printed
// under which name.
#define QS_FACTORY_FragmentSizes(n) \
  Error Error::n(std::uint64_t new_size, std::uint64_t max_size) { return Error(Kind::n, SizePair{new_size, max_size}); }
#define QS_FACTORY_BufferSizes(n) \
  Error Error::n(std::uint64_t expected, std::uint64_t actual) { return Error(Kind::n, SizePair{expected, actual}); }
// Naming the alternative keeps the stored type independent of implicit conversions between the
// integer alternatives.
#define QS_FACTORY_U8(n) \
  Error Error::n(std::uint8_t value) { return Error(Kind::n, Payload(std::in_place_type<std::uint8_t>, value)); }
#define QS_FACTORY_ParamType(n) \
  Error Error::n(std::uint16_t typ) { return Error(Kind::n, Payload(std::in_place_type<std::uint16_t>, typ)); }
#define QS_FACTORY_Ssrc(n) \
  Error Error::n(std::uint32_t ssrc) { return Error(Kind::n, Payload(std::in_place_type<std::uint32_t>, ssrc)); }
// The 16-bit index widens without loss into the 64-bit field.
#define QS_FACTORY_SsrcIndex16(n) \
  Error Error::n(std::uint32_t ssrc, std::uint16_t index) { return Error(Kind::n, SsrcIndex{ssrc, index}); }
#define QS_FACTORY_SsrcIndex64(n) \
  Error Error::n(std::uint32_t ssrc, std::uint64_t index) { return Error(Kind::n, SsrcIndex{ssrc, index}); }
#define QS_FACTORY_Syntax(n) \
  Error Error::n(std::string s, std::uint64_t p) { return Error(Kind::n, SyntaxPosition{std::move(s), p}); }
// Shared by the shapes that hold one ready-made value, which is moved into the payload.
#define QS_FACTORY_WRAP(n, T) \
  Error Error::n(T e) { return Error(Kind::n, Payload(std::in_place_type<T>, std::move(e))); }
#define QS_FACTORY_Addr(n) QS_FACTORY_WRAP(n, transport::SocketAddr)
#define QS_FACTORY_Foreign(n) QS_FACTORY_WRAP(n, ForeignError)
#define QS_FACTORY_P256(n) QS_FACTORY_WRAP(n, P256Error)
#define QS_FACTORY_ParseIp(n) QS_FACTORY_WRAP(n, AddrParseError)
#define QS_FACTORY_ParseInt(n) QS_FACTORY_WRAP(n, ParseIntError)
#define QS_FACTORY_Io(n) QS_FACTORY_WRAP(n, IoError)
#define QS_FACTORY_Utf8(n) QS_FACTORY_WRAP(n, Utf8Error)
#define QS_FACTORY_Std(n) QS_FACTORY_WRAP(n, StdError)

// Expands each table row into the definition that matches the static declaration the header makes
// from the same row.
#define QS_TRANSPORT_ERROR(name, shape, text) QS_FACTORY_##shape(name)
#include "transport/error_kinds.def"
#undef QS_TRANSPORT_ERROR

// Builds a variant from a kind known only at run time. Kinds that carry fields are refused, since
// there would be no values to put in their payload.
std::optional<Error> Error::unit(Kind kind) {
  const KindInfo* ki = info(kind);
  if (ki == nullptr || ki->shape != Shape::Unit) return std::nullopt;
  return Error(kind, std::monostate{});
}

std::string Error::to_string() const {
  const KindInfo* ki = info(kind_);
  return ki ? fill(ki->text, plain_fields(payload_)) : std::string();
}

std::string Error::debug_string() const {
  const KindInfo* ki = info(kind_);
  return ki ? debug_fields(*ki, payload_) : std::string();
}

const Cause* Error::source() const { return wrapped_cause(payload_); }

}  // namespace qs::error
