// The tokenising half of the text reader: white space, numbers, strings
// with their escapes and UTF-8 check, punctuation, and the failures with
// their line and column. The reading half (text_source.cpp) builds values
// and the reader's operations on these tokens.
#include "protocol/json/text_source.h"

#include <charconv>
#include <system_error>

#include "base/utf8.h"
#include "protocol/json/plain_run.h"

namespace qs::protocol {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }


// Bytes a string can hold as they stand: 0x20 to 0x7F without the quote and the backslash. For
// every other byte parse_str has to decide.
inline bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Each entry is an exact double (5^22 still fits in 53 bits), which parse_number's fast path
// relies on. It indexes the table with the absolute value of exp10, so its limit of 22 must match
// the last entry.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// For a number that does not fit a double: > 0 when it is too large, <= 0
// when it is too small (it then reads as zero). The value lies in
// [10^(m-1), 10^m) for the returned m.
long long magnitude(const char* p, const char* end) {
  if (*p == '-') ++p;
  // Traced: "123e400" counts 3 integer digits and adds 400, giving 403. "0.001e-400" counts two
  // zeros after the point, giving -2, and ends at -402.
  long long m = 0;
  if (*p == '0') {
    ++p;
    if (p < end && *p == '.') {
      ++p;
      while (p < end && *p == '0') {
        --m;
        ++p;
      }
    }
  } else {
    // With a leading digit of 1 to 9 the count of integer digits alone fixes the magnitude, so the
    // fraction is skipped unread.
    while (p < end && is_digit(*p)) {
      ++m;
      ++p;
    }
  }
  while (p < end && *p != 'e' && *p != 'E') ++p;
  if (p < end) {
    ++p;
    bool neg = false;
    // Reading without a bound check relies on parse_number, which has already required a digit
    // after the exponent mark and its sign.
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    long long e = 0;
    while (p < end && is_digit(*p)) {
      // The cap keeps e below 10^10 however many digits follow, so it cannot overflow; the digits
      // are still consumed.
      if (e < 1000000000) e = e * 10 + (*p - '0');
      ++p;
    }
    m += neg ? -e : e;
  }
  return m;
}

// The lead byte marks the length and holds the top bits, and each further byte takes six: U+20AC
// becomes E2 82 AC. Surrogates are not checked here; parse_escape rejects or combines them first.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- failures ----

void TextSource::position_error(const char* at) {
  std::size_t index = static_cast<std::size_t>(at - begin_);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // The position is appended, so the message must already be in place.
  auto& text = ctx_->err.text;
  text += " at line ";
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, line);
  text.append(buf, r.ptr);
  text += " column ";
  r = std::to_chars(buf, buf + sizeof buf, index - line_start);
  text.append(buf, r.ptr);
  ctx_->err.positioned = true;
}

bool TextSource::fail(std::string text) {
  // Without a position the error waits for fix, and close_after may first step over the closing
  // bracket, which moves the place that is reported.
  ctx_->err.text = std::move(text);
  ctx_->err.positioned = false;
  return false;
}

bool TextSource::fail_here(std::string text) {
  ctx_->err.text = std::move(text);
  position_error(p_);
  return false;
}

bool TextSource::fail_peek(std::string_view text) {
  ctx_->err.text.assign(text);
  // The byte looked at is counted as if it had been eaten. At the end of the input there is none
  // to count, so the position stays at the end.
  position_error(p_ < end_ ? p_ + 1 : end_);
  return false;
}

// ---- low level ----

bool TextSource::parse_ident(const char* rest) {
  // The caller has eaten the first letter. A wrong byte is consumed before failing, so the column
  // includes it; text that runs out first is the other error: "nul" ends too early, "nulx" is a
  // bad word.
  for (; *rest; ++rest) {
    if (p_ == end_) return fail_here(errors::kEofValue);
    if (*p_++ != *rest) return fail_here(errors::kExpectedIdent);
  }
  return true;
}

// Checks the grammar and gathers sig and exp10 in one pass, leaving p_ on the first byte after the
// number. Traced: "-12.50" gives sig 1250 and exp10 -2, hence -12.5. Integers that fit keep an
// integer kind; the rest become F64.
bool TextSource::parse_number(Number& n) {
  const char* start = p_;
  bool neg = false;
  if (*p_ == '-') {
    neg = true;
    ++p_;
  }
  if (p_ == end_) return fail_here(errors::kEofValue);
  std::uint64_t sig = 0;
  bool exact = true;  // `sig` holds every digit read so far
  // Digits taken into `sig`: up to 19 cannot overflow 64 bits, so those
  // need no check (the checked loops below take over after them).
  int taken = 0;
  char c = *p_;
  if (c == '0') {
    // A leading zero must stand alone before a point or exponent, so "01" fails here.
    ++p_;
    if (p_ < end_ && is_digit(*p_)) return fail_peek(errors::kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    for (; p_ < end_ && taken < 19 && is_digit(*p_); ++p_, ++taken) sig = sig * 10 + static_cast<unsigned>(*p_ - '0');
    while (p_ < end_ && is_digit(*p_)) {
      unsigned d = static_cast<unsigned>(*p_ - '0');
      if (exact) {
        // Tests before multiplying, as the product itself could wrap. 18446744073709551615 still
        // fits; with a last digit of 6 the limit drops below sig and `exact` is cleared. Later
        // digits are then only stepped over.
        if (sig > (UINT64_MAX - d) / 10)
          exact = false;
        else
          sig = sig * 10 + d;
      }
      ++p_;
    }
  } else {
    ++p_;
    return fail_here(errors::kInvalidNumber);
  }
  bool is_float = !exact;  // an integer beyond 64 bits reads as a float
  long long exp10 = 0;     // with `exact`: value = sig * 10^exp10
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    const char* frac = p_;
    if (exact) {
      // `taken` runs on from the integer part, because both parts share the 19 digits that need no
      // check.
      for (; p_ < end_ && taken < 19 && is_digit(*p_); ++p_, ++taken) {
        sig = sig * 10 + static_cast<unsigned>(*p_ - '0');
        --exp10;
      }
    }
    while (p_ < end_ && is_digit(*p_)) {
      unsigned d = static_cast<unsigned>(*p_ - '0');
      if (exact) {
        if (sig > (UINT64_MAX - d) / 10) {
          exact = false;
        } else {
          sig = sig * 10 + d;
          --exp10;
        }
      }
      ++p_;
    }
    // At least one digit must follow the point: "1." at the end of the input and "1.x" fail with
    // different errors.
    if (p_ == frac) {
      if (p_ == end_) return fail_peek(errors::kEofValue);
      return fail_peek(errors::kInvalidNumber);
    }
    is_float = true;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool eneg = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
      eneg = *p_ == '-';
      ++p_;
    }
    if (p_ == end_) return fail_here(errors::kEofValue);
    if (!is_digit(*p_)) {
      ++p_;
      return fail_here(errors::kInvalidNumber);
    }
    long long e = 0;
    while (p_ < end_ && is_digit(*p_)) {
      if (e < 1000000000) e = e * 10 + (*p_ - '0');
      ++p_;
    }
    exp10 += eneg ? -e : e;
    is_float = true;
  }
  if (!is_float) {
    if (!neg) {
      n.kind = Number::Kind::U64;
      n.u = sig;
      return true;
    }
    if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::I64;
      // 2^63 has no positive signed counterpart to negate, so the lowest value is assigned
      // directly.
      n.i = sig == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(sig);
      return true;
    }
    // -0 and integers below the signed 64-bit range read as floats.
  }
  double d;
  if (exact && sig <= (std::uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
    // Both the significand and the power of ten are exact doubles: one
    // correctly rounded operation gives the correctly rounded result.
    d = static_cast<double>(sig);
    if (exp10 < 0)
      d /= kPow10[-exp10];
    else
      d *= kPow10[exp10];
    if (neg) d = -d;
  } else {
    // Converts again from the text, sign included, since sig may lack digits or the power of ten
    // may not be exact.
    auto r = std::from_chars(start, p_, d);
    // This code covers both ends of the range, and magnitude tells them apart: "1e400" gives 401
    // and fails, "1e-400" gives -399 and reads as zero with its sign kept.
    if (r.ec == std::errc::result_out_of_range) {
      if (magnitude(start, p_) > 0) return fail_here(errors::kNumberOutOfRange);
      d = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != p_) {
      return fail_here(errors::kInvalidNumber);
    }
  }
  n.kind = Number::Kind::F64;
  n.d = d;
  return true;
}

// Steps over one multi-byte sequence. p_ must be before the end, on a byte of 0x80 or above, as
// parse_str ensures.
bool TextSource::check_utf8() {
  const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
  std::size_t subpart = 1;
  if (const std::size_t n = utf8_sequence_length(rest, 0, &subpart)) {
    p_ += n;
    return true;
  }
  // The error stands after the byte that broke the sequence: the lead byte
  // itself when no sequence starts with it, else the byte after the subpart.
  const auto lead = static_cast<unsigned char>(rest[0]);
  // Bytes 0x80 to 0xC1 are continuations or overlong leads, and those above 0xF4 would pass
  // U+10FFFF.
  if (lead < 0xC2 || lead > 0xF4) {
    ++p_;
    return fail_here(errors::kInvalidUnicode);
  }
  if (subpart == rest.size()) {  // cut short by the end of the text
    p_ = end_;
    return fail_here(errors::kEofString);
  }
  p_ += subpart + 1;
  return fail_here(errors::kInvalidUnicode);
}

bool TextSource::parse_hex4(unsigned& out) {
  // Too few bytes count as an unfinished string, whatever they are, and the error stands at the
  // end of the input.
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail_here(errors::kEofString);
  }
  unsigned n = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hex_value(*p_++);
    if (v < 0) return fail_here(errors::kInvalidEscape);
    n = (n << 4) | static_cast<unsigned>(v);
  }
  out = n;
  return true;
}

// Appends the decoded character to `out`; the backslash has already been eaten.
bool TextSource::parse_escape(std::string& out) {
  if (p_ >= end_) return fail_here(errors::kEofString);
  char c = *p_++;
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail_here(errors::kInvalidEscape);
  }
  unsigned n;
  if (!parse_hex4(n)) return false;
  // A trailing surrogate cannot come first.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(errors::kLoneSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (p_ >= end_) return fail_here(errors::kEofString);
  if (*p_++ != '\\') return fail_here(errors::kUnexpectedEndOfHex);
  if (p_ >= end_) return fail_here(errors::kEofString);
  if (*p_++ != 'u') return fail_here(errors::kUnexpectedEndOfHex);
  unsigned n2;
  if (!parse_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(errors::kLoneSurrogate);
  // Each half carries ten bits above 0x10000: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
  // 0x1F600.
  append_utf8(out, 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00));
  return true;
}

// On success p_ is past the closing quote. A view with `stable` false lasts only until the next
// string with escapes overwrites scratch_, so a caller that keeps it must copy it.
bool TextSource::parse_str(std::string_view& out, bool& stable) {
  const char* start = p_;
  // Fast path: a run without escapes is a view into the input.
  for (;;) {
    // This need not stop exactly at a special byte; a plain byte it leaves is stepped over singly
    // below.
    p_ = detail::skip_plain_words(p_, end_);
    if (p_ >= end_) return fail_here(errors::kEofString);
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      stable = true;
      return true;
    }
    if (c == '\\') break;
    if (c < 0x20) {
      ++p_;
      return fail_here(errors::kControlCharacter);
    }
    if (c >= 0x80) {
      if (!check_utf8()) return false;
    } else {
      ++p_;
    }
  }
  // The string has escapes: it is assembled in the scratch buffer.
  scratch_.assign(start, p_);
  // Starts at the backslash that ended the fast path, with the text before it already copied.
  // Plain runs, checked sequences and decoded escapes are appended in order.
  for (;;) {
    if (p_ >= end_) return fail_here(errors::kEofString);
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      // Taken only after the last append, which could have moved the buffer.
      out = scratch_;
      stable = false;
      return true;
    }
    if (c == '\\') {
      ++p_;
      if (!parse_escape(scratch_)) return false;
    } else if (c < 0x20) {
      ++p_;
      return fail_here(errors::kControlCharacter);
    } else if (c >= 0x80) {
      const char* s = p_;
      if (!check_utf8()) return false;
      scratch_.append(s, p_);
    } else {
      const char* s = p_;
      while (p_ < end_ && plain_byte(static_cast<unsigned char>(*p_))) ++p_;
      scratch_.append(s, p_);
    }
  }
}

bool TextSource::parse_colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c < 0) return fail_peek(errors::kEofObject);
  return fail_peek(errors::kExpectedColon);
}

// Expects white space to be skipped already. A scalar is read so that the message can name it and
// the position falls after it; a malformed one reports its own error instead. Arrays and objects
// are not entered, so the error stands at their opening bracket.
bool TextSource::peek_invalid_type(std::string_view expect) {
  Found found;
  std::string_view s;
  switch (peek()) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = Found::null();
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = Found::boolean(true);
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = Found::boolean(false);
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!parse_number(n)) return false;
      found = n.found();
      break;
    }
    case '"':
      eat();
      if (!parse_str(s)) return false;
      found = Found::str(s);
      break;
    case '[':
      found = Found::seq();
      break;
    case '{':
      found = Found::map();
      break;
    default:
      return fail_peek(errors::kExpectedValue);
  }
  return fail_here(errors::invalid_type(found, expect));
}

bool TextSource::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return true;
  }
  // The comma is eaten to tell two cases apart: "[1,]" has a trailing comma, while "[1,2]" with
  // only one element read has characters left over.
  if (c == ',') {
    eat();
    if (peek_ws() == ']') return fail_peek(errors::kTrailingComma);
    return fail_peek(errors::kTrailingCharacters);
  }
  if (c < 0) return fail_peek(errors::kEofList);
  return fail_peek(errors::kTrailingCharacters);
}

bool TextSource::end_map() {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_peek(errors::kTrailingComma);
  if (c < 0) return fail_peek(errors::kEofObject);
  return fail_peek(errors::kTrailingCharacters);
}

bool TextSource::end() {
  if (peek_ws() >= 0) return fail_peek(errors::kTrailingCharacters);
  return true;
}

// After a failure without a position, steps over the closer if it comes next, so that fix reports
// the place after the container: a field missing from "{}" is reported at column 2. A positioned
// error stays as it is. The result is false in both cases.
bool TextSource::close_after(bool ok, char closer) {
  if (ok) return closer == '}' ? end_map() : end_seq();
  if (ctx_->err.positioned) return false;
  if (peek_ws() == closer) eat();
  return false;
}

}  // namespace qs::protocol
