/*
 * Produces JSON text from strings, numbers and whole values, and the value forms that go with some
 * of them. Everything is appended to the caller's string, so nested writers share one buffer.
 * Doubles and floats pass through one digit layout that differs only in its limits, and non-finite
 * ones become null wherever JSON is written. The indenter works afterwards on finished compact
 * text.
 */
#include "protocol/json/write.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/utf8.h"
#include "protocol/json/plain_run.h"

namespace qs::protocol {

namespace {

// Bytes from 0x80 up never reach this test in write_string, which handles them as UTF-8 first.
inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

constexpr char kHex[] = "0123456789abcdef";

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case 0x08: out.append("\\b"); return;
    case 0x09: out.append("\\t"); return;
    case 0x0a: out.append("\\n"); return;
    case 0x0c: out.append("\\f"); return;
    case 0x0d: out.append("\\r"); return;
    default: {
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(buf, 6);
    }
  }
}

// Lays out shortest digits the way our texts show doubles: plain decimal
// for moderate magnitudes (whole values keep ".0"), an exponent otherwise.
// `sci` is std::to_chars scientific output, e.g. "-1.2345e+02".
// `max_int` and `min_frac` bound the plain forms (16 and -5 for doubles).
std::size_t layout(const char* sci, std::size_t len, char* dst, int max_int, int min_frac) {
  const char* p = sci;
  const char* end = sci + len;
  char* o = dst;
  if (*p == '-') *o++ = *p++;
  // Room enough: the shortest form of a double has at most 17 significant digits.
  char digits[32];
  int n = 0;
  // Collects the digits without the point: "1.2345e+02" gives "12345" with n = 5, and the exponent
  // read below is 2.
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int e = 0;
  if (p < end) {  // 'e'
    ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = (*p++ == '-');
    while (p < end) e = e * 10 + (*p++ - '0');
    if (neg) e = -e;
  }
  // kk is where the decimal point falls among the digits, k the number of zeros needed after them.
  // For 123.45, kk = 3 and k = -2.
  const int kk = e + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - n;
  // Whole values: 1e2 has the single digit 1 and k = 2, giving "100.0". With max_int 16, 1e15 is
  // still plain while 1e16 has kk = 17 and gets an exponent.
  if (k >= 0 && kk <= max_int) {
    std::memcpy(o, digits, n);
    o += n;
    for (int i = 0; i < k; ++i) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else if (kk > 0 && kk <= max_int) {
    // The point falls inside the digits: "12345" with kk = 3 becomes "123.45".
    std::memcpy(o, digits, kk);
    o += kk;
    *o++ = '.';
    std::memcpy(o, digits + kk, n - kk);
    o += n - kk;
  } else if (kk > min_frac && kk <= 0) {
    *o++ = '0';
    *o++ = '.';
    // For 0.00123, kk = -2 puts two zeros between the point and "123". With min_frac -5, 1e-5 (kk
    // = -4) is the smallest power of ten written this way; 1e-6 becomes "1e-6".
    for (int i = 0; i < -kk; ++i) *o++ = '0';
    std::memcpy(o, digits, n);
    o += n;
  } else {
    *o++ = digits[0];
    // A single digit takes no point: "1e16", not "1.e16".
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'e';
    // Written afresh rather than copied, which drops the plus sign and the zero padding of the
    // scientific form.
    auto r = std::to_chars(o, o + 8, kk - 1);
    o = r.ptr;
  }
  return static_cast<std::size_t>(o - dst);
}

// `v` must be finite, since layout() expects digits. F selects the to_chars overload: 0.1f gives
// "0.1", where widening it to double first would give 0.10000000149011612.
template <class F>
std::size_t format_shortest(F v, char* dst, int max_int, int min_frac) {
  char sci[48];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  return layout(sci, static_cast<std::size_t>(r.ptr - sci), dst, max_int, min_frac);
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  const char* const begin = s.data();
  const char* p = begin;
  const char* end = p + s.size();
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  // Bytes from `run` to `p` have been checked and can be copied as they are. They are flushed only
  // before a substitution and at the end, so a string without any is appended in one piece.
  const char* run = p;  // start of the bytes not yet copied
  while (p < end) {
    // Whole words of plain ASCII are skipped eight bytes at a time.
    p = detail::skip_plain_words(p, end);
    // The word skip may have reached the end, where `p` must not be read.
    if (p >= end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      // Well-formed sequences are copied; each ill-formed one (its maximal
      // subpart) becomes U+FFFD, so that the text always reads back.
      std::size_t subpart = 1;
      // Zero means ill-formed, and `subpart` then says how many bytes one replacement character
      // stands for.
      const std::size_t n = utf8_sequence_length(s, static_cast<std::size_t>(p - begin), &subpart);
      if (n != 0) {
        p += n;
      } else {
        out.append(run, p);
        out.append(kReplacementCharacter);
        p += subpart;
        run = p;
      }
      continue;
    }
    if (needs_escape(c)) {
      out.append(run, p);
      append_escape(out, c);
      // The escaped byte itself is left out of the next run.
      run = p + 1;
    }
    ++p;
  }
  out.append(run, end);
  out.push_back('"');
}

void write_u64(std::string& out, std::uint64_t v) {
  // The longest 64-bit values, signed or unsigned, take 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[48];
  out.append(buf, format_shortest(v, buf, 16, -5));
}

// The plain range differs from that of doubles: 1e12 is written out and 1e13 gets an exponent,
// while 1e-6 stays plain and 1e-7 does not.
void write_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[48];
  out.append(buf, format_shortest(v, buf, 13, -6));
}

// Unlike write_f64 this names non-finite values, so its result is not always valid JSON.
std::string f64_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[48];
  return std::string(buf, format_shortest(v, buf, 16, -5));
}

namespace {
// Case 1 of the whole-number rule, or nullopt.
bool whole_below_1e9(double x, std::int64_t& out) {
  if (!(std::fabs(x) < 1e9)) return false;  // also false for NaN
  if (x - std::trunc(x) != 0.0) return false;
  out = static_cast<std::int64_t>(x);  // |x| < 1e9 and whole: exact
  return true;
}
}  // namespace

// 3.0 is written "3", 3.5 stays "3.5", and 1e9 is past the limit and gives "1000000000.0".
// Negative zero counts as whole and becomes "0".
void whole_as_integer(std::string& out, double x) {
  std::int64_t i;
  if (whole_below_1e9(x, i)) {
    write_i64(out, i);
  } else {
    write_f64(out, x);  // writes null for infinite and NaN values
  }
}

// Makes the same choice as whole_as_integer, so the two must change together.
JsonValue whole_as_integer_value(double x) {
  std::int64_t i;
  if (whole_below_1e9(x, i)) return JsonValue(i);
  return f64_value(x);
}

JsonValue f64_value(double v) {
  if (!std::isfinite(v)) return JsonValue(nullptr);
  return JsonValue(v);
}

// The widened value prints with a double's digits, so 0.1f does not look here as it does from
// write_f32.
JsonValue f32_value(float v) {
  if (!std::isfinite(v)) return JsonValue(nullptr);
  return JsonValue(static_cast<double>(v));
}

std::string print_value(const JsonValue& v) {
  // Minus one asks for no line breaks, false leaves non-ASCII characters unescaped, and `replace`
  // substitutes ill-formed UTF-8 where the default handler would throw.
  return v.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

// Recurses into arrays and objects, using this file's own writers so that strings and numbers look
// the same as in declared types.
void write_value(std::string& out, const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
      out.append("null");
      return;
    case JsonValue::value_t::boolean:
      write_bool(out, v.get<bool>());
      return;
    case JsonValue::value_t::number_unsigned:
      write_u64(out, v.get<std::uint64_t>());
      return;
    case JsonValue::value_t::number_integer:
      write_i64(out, v.get<std::int64_t>());
      return;
    case JsonValue::value_t::number_float:
      write_f64(out, v.get<double>());
      return;
    case JsonValue::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    // JSON has no byte type, so bytes 1 and 255 become [1,255].
    case JsonValue::value_t::binary: {
      out.push_back('[');
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        write_u64(out, b);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const JsonValue::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        write_value(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

// Expects compact input: outside strings it adds whitespace but removes none. {"a":[1]} becomes
// five lines, with 1 indented by four spaces.
std::string indent_text(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  std::size_t depth = 0;
  const auto new_line = [&] {
    out += '\n';
    out.append(depth * 2, ' ');
  };
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out += c;
      // An escape is copied as a pair, so the quote in \" does not end the string.
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // Empty objects and arrays stay together as {} or [] and leave the depth alone.
        if (i + 1 < compact.size() && compact[i + 1] == (c == '{' ? '}' : ']')) {
          out += compact[++i];
        } else {
          ++depth;
          new_line();
        }
        break;
      case '}':
      case ']':
        // Lowered before the line break so that the bracket lines up with the line that opened it;
        // the test keeps the unsigned depth from wrapping on unbalanced input.
        if (depth > 0) --depth;
        new_line();
        out += c;
        break;
      case ',':
        out += c;
        new_line();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace qs::protocol
