/*
 * Builds the one-line texts of reader failures as fresh strings. Found::text renders the value
 * that was met, and invalid_type and invalid_value join it to an expectation given by the caller.
 * The functions from struct_expect to tuple_of_size produce such expectations, so a caller builds
 * one first and passes it in. Found strings go through quoted and unknown variant values through
 * append_one_line, since a raw newline in either would split the error. No state is kept between
 * calls.
 */
#include "protocol/json/errors.h"

#include <charconv>

#include "protocol/json/write.h"

namespace qs::protocol {

namespace {

std::string number_text(std::uint64_t v) {
  // 24 bytes hold the longest result, 20 digits for the largest 64-bit value, so the error code of
  // to_chars needs no check. It writes no terminator, hence the length taken from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string number_text(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

constexpr char kHex[] = "0123456789abcdef";

void append_escaped_control(std::string& out, unsigned char c) {
  out += "\\u{";
  if (c >= 16) out += kHex[c >> 4];
  out += kHex[c & 15];
  out += '}';
}

// A string as error texts quote it: in double quotes, with quotation marks,
// reverse solidi and control characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where plain char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test,
    // so the comparisons work on the unsigned value.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          append_escaped_control(out, c);
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
          // U+0080..U+009F, the C1 controls.
          append_escaped_control(out, static_cast<unsigned char>(s[++i]));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Text from a peer shown as it stands, except that control characters are
// escaped: an error stays one line.
void append_one_line(std::string& out, std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f)
      append_escaped_control(out, c);
    else
      out += ch;
  }
}

}  // namespace

std::string Found::text() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return b ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + number_text(u) + "`";
    case Kind::Signed: return "integer `" + number_text(i) + "`";
    case Kind::Float: return "floating point `" + f64_text(d) + "`";
    case Kind::Str: return "string " + quoted(s);
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
    case Kind::Bytes: return "byte array";
    case Kind::UnitVariant: return "unit variant";
    case Kind::NewtypeVariant: return "newtype variant";
  }
  // Reached only when kind holds no listed enumerator. With no default label in the switch,
  // compilers can warn when a new Kind lacks a case.
  return "value";
}

namespace errors {

std::string missing_field(std::string_view key) {
  std::string s = "missing field `";
  s += key;
  s += '`';
  return s;
}

std::string duplicate_field(std::string_view key) {
  std::string s = "duplicate field `";
  s += key;
  s += '`';
  return s;
}

std::string unknown_variant(std::string_view value, std::span<const std::string_view> expected) {
  std::string s = "unknown variant `";
  append_one_line(s, value);
  s += "`, ";
  // The list's wording follows its size: `a` alone, `a` or `b` for two, and one of `a`, `b`, `c`
  // from three up.
  if (expected.empty()) {
    s += "there are no variants";
    return s;
  }
  s += "expected ";
  if (expected.size() == 1) {
    s += '`';
    s += expected[0];
    s += '`';
  } else if (expected.size() == 2) {
    s += '`';
    s += expected[0];
    s += "` or `";
    s += expected[1];
    s += '`';
  } else {
    s += "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i) s += ", ";
      s += '`';
      s += expected[i];
      s += '`';
    }
  }
  return s;
}

std::string invalid_type(const Found& found, std::string_view expected) {
  std::string s = "invalid type: ";
  s += found.text();
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_value(const Found& found, std::string_view expected) {
  std::string s = "invalid value: ";
  s += found.text();
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  std::string s = "invalid length ";
  // The cast picks an overload: where std::size_t is a different type from std::uint64_t, the call
  // would be ambiguous between the two number_text functions.
  s += number_text(static_cast<std::uint64_t>(n));
  s += ", expected ";
  s += expected;
  return s;
}

std::string untagged(std::string_view type_name) {
  std::string s = "data did not match any variant of untagged enum ";
  s += type_name;
  return s;
}

std::string struct_expect(std::string_view enum_name, std::string_view name) {
  std::string s;
  // An empty enum_name selects the plain form, "struct P"; otherwise the result reads "struct
  // variant E::P".
  if (enum_name.empty()) {
    s = "struct ";
  } else {
    s = "struct variant ";
    s += enum_name;
    s += "::";
  }
  s += name;
  return s;
}

std::string struct_with_elements(std::string_view enum_name, std::string_view name, std::size_t m) {
  std::string s = struct_expect(enum_name, name);
  s += " with ";
  s += number_text(static_cast<std::uint64_t>(m));
  // Only 1 takes the singular, so zero reads "with 0 elements".
  s += m == 1 ? " element" : " elements";
  return s;
}

std::string elements_in_sequence(std::size_t m) {
  std::string s = number_text(static_cast<std::uint64_t>(m));
  s += m == 1 ? " element in sequence" : " elements in sequence";
  return s;
}

std::string variant_index(std::size_t n) {
  return "variant index 0 <= i < " + number_text(static_cast<std::uint64_t>(n));
}

std::string tuple_of_size(std::size_t n) {
  return "a tuple of size " + number_text(static_cast<std::uint64_t>(n));
}

}  // namespace errors
}  // namespace qs::protocol
