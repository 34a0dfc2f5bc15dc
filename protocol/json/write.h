// Compact JSON text primitives: strings with the wire escapes, integers,
// shortest round-trip doubles and floats, and the whole-number rule of the
// `scale` fields. Everything appends to a byte buffer and cannot fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qs::protocol {

// The in-memory JSON value: objects keep their members in ascending byte
// order of their keys.
using JsonValue = nlohmann::json;

// Appends `s` as a JSON string. Escaped: quotation mark and reverse solidus
// (a reverse solidus before them), U+0008/0009/000A/000C/000D as \b \t \n \f \r,
// every other character below U+0020 as \u00xx (lower-case hex). Everything
// else, solidus, U+007F and non-ASCII included, is copied as it stands, except
// that bytes which are not well-formed UTF-8 are replaced the way the
// JSON-value form (print_value) replaces them: one U+FFFD for each maximal
// subpart of an ill-formed sequence. The result always reads back.
void write_string(std::string& out, std::string_view s);

void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);
inline void write_bool(std::string& out, bool v) { out.append(v ? "true" : "false"); }

// Shortest decimal text that reads back as the same double: whole values
// keep ".0" (2.0), very large or small ones use an exponent (1e300, 1.5e-7).
// Infinite and NaN values are written as `null`.
void write_f64(std::string& out, double v);
// The same for a 32-bit float: the shortest text that reads back as the
// same float (0.3f is written as 0.3).
void write_f32(std::string& out, float v);

// The whole-number rule: a value with no fractional part whose magnitude is
// below 1e9 is written as a decimal integer (2.0 → 2, -0.0 → 0); an infinite
// or NaN value as `null`; anything else as write_f64 writes it.
void whole_as_integer(std::string& out, double x);
// The same rule for the JSON-value form: an integer number, null, or a
// floating-point number.
JsonValue whole_as_integer_value(double x);

// JSON-value form of a double and a float: a floating-point number, or null
// when not finite.
JsonValue f64_value(double v);
JsonValue f32_value(float v);

// Text of a double as write_f64 gives it, without the null case: also used in
// error texts ("floating point `60.0`"). Non-finite values give "NaN", "inf"
// and "-inf".
std::string f64_text(double v);

// Prints a JSON value in the one form used for JSON-value messages:
// compact, non-ASCII kept, invalid UTF-8 replaced.
std::string print_value(const JsonValue& v);

// Appends any JSON value in compact form with the wire escapes and number
// forms above (object members in the value's own order).
void write_value(std::string& out, const JsonValue& v);

// Lays out compact JSON text for people to read: each member and element on
// a line of its own, indented by two spaces per level, ": " after keys, the
// closing bracket on a line of its own at the level of its opening; empty
// objects and arrays stay "{}" and "[]". No final newline. The text of
// strings is copied unchanged.
std::string indent_text(std::string_view compact);

}  // namespace qs::protocol
