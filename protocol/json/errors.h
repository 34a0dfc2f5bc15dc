// Reader error texts. Every reader failure is one line in one of these forms;
// readers of text add " at line L column C".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qs::protocol {

// What a reader found where it expected something else.
struct Found {
  // Selects which one of the value members below text() reads. Seq, Map, Bytes and the two variant
  // kinds read none of them, so their text is a fixed phrase. A new kind needs a case in
  // Found::text, or it prints as "value".
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, Str, Seq, Map, Bytes, UnitVariant, NewtypeVariant };
  // Null as the initial kind is what lets null() return an empty initializer.
  Kind kind = Kind::Null;
  bool b = false;
  // Kept apart from the signed member so that values above the signed 64-bit maximum print in
  // full. Both kinds read as "integer" in the text.
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  // A view, not a copy: the characters must stay alive and unchanged until text() has been called.
  std::string_view s;

  static Found null() { return {}; }
  static Found boolean(bool v) { Found f; f.kind = Kind::Bool; f.b = v; return f; }
  static Found unsigned_int(std::uint64_t v) { Found f; f.kind = Kind::Unsigned; f.u = v; return f; }
  static Found signed_int(std::int64_t v) { Found f; f.kind = Kind::Signed; f.i = v; return f; }
  static Found floating(double v) { Found f; f.kind = Kind::Float; f.d = v; return f; }
  // Stores the view as given; escaping happens later, in text(), so the caller passes the raw
  // string.
  static Found str(std::string_view v) { Found f; f.kind = Kind::Str; f.s = v; return f; }
  static Found seq() { Found f; f.kind = Kind::Seq; return f; }
  static Found map() { Found f; f.kind = Kind::Map; return f; }
  static Found bytes() { Found f; f.kind = Kind::Bytes; return f; }
  static Found unit_variant() { Found f; f.kind = Kind::UnitVariant; return f; }
  static Found newtype_variant() { Found f; f.kind = Kind::NewtypeVariant; return f; }

  // "null", "boolean `true`", "integer `5`", "floating point `1.5`",
  // "string \"x\"", "sequence", "map", …
  std::string text() const;
};

namespace errors {

// The key is placed between backquotes unescaped. Keys declared through shape.h have already
// passed check_key, which refuses control characters.
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// `expected` lists the tag values in declaration order.
std::string unknown_variant(std::string_view value, std::span<const std::string_view> expected);
// Differs from invalid_value only in its opening words. For example, Found::boolean(true) with "a
// string" gives "invalid type: boolean `true`, expected a string".
std::string invalid_type(const Found& found, std::string_view expected);
std::string invalid_value(const Found& found, std::string_view expected);
// Here n is the length that was met, while the wanted length belongs in the expectation: 1 with
// struct_with_elements("", "P", 2) gives "invalid length 1, expected struct P with 2 elements".
std::string invalid_length(std::size_t n, std::string_view expected);
// Names only the union's type; the text carries neither the value met nor the reason an
// alternative was refused.
std::string untagged(std::string_view type_name);

// Expectation texts.
std::string struct_expect(std::string_view enum_name, std::string_view name);
std::string struct_with_elements(std::string_view enum_name, std::string_view name, std::size_t m);
std::string elements_in_sequence(std::size_t m);
// The bound n is exclusive and the i in the text is literal: 3 gives "variant index 0 <= i < 3",
// so 2 is the last valid index.
std::string variant_index(std::size_t n);
std::string tuple_of_size(std::size_t n);

// Syntax error texts.
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
// These constants view string literals, which live for the whole program, so they can be stored or
// returned as views without copying.
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kTooLargeToBuffer = "value too large to buffer (4 GiB or more)";

}  // namespace errors
}  // namespace qs::protocol
