/*
 * Turns bytes into Base64, hexadecimal and form-encoded text and back, and fills buffers from
 * OpenSSL's random generator. Both Base64 alphabets share encode and decode_body, which take the
 * table as an argument; the public functions around them settle the padding. The Base64 and
 * hexadecimal decoders refuse malformed text, while form_urldecode accepts any text. The random
 * functions go through fill_random and differ in how they pass on its failure.
 */
#include "base/encoding.h"

#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace qs {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each character of the alphabet to its 6-bit value and every other byte to -1, at compile
// time for the two tables below. In the standard alphabet 'A' gives 0, 'a' gives 26 and '/' gives
// 63.
constexpr std::array<std::int8_t, 256> reverse(const char* alphabet) {
  std::array<std::int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return r;
}
constexpr auto kStdRev = reverse(kStd);
constexpr auto kUrlRev = reverse(kUrl);

// The value of a hexadecimal digit of either case, or -1.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Both directions write through a raw pointer into storage sized up front:
// clipboard images reach 64 MiB, and per-character appends cost several
// times as much (more still in unoptimised and sanitized builds).
std::string encode(ByteView in, const char* alphabet, bool pad) {
  const std::size_t whole = in.size() / 3, rest = in.size() % 3;
  // Filled with '=' from the start, so the padding already stands when the last characters are
  // written. Five bytes have whole 1 and rest 2: 4 + 4 = 8 characters with padding, 4 + 3 = 7
  // without.
  std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '=');
  char* o = out.data();
  const std::uint8_t* p = in.data();
  for (std::size_t n = 0; n < whole; ++n, p += 3, o += 4) {
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E,
    // which gives 19, 22, 5 and 46, so "TWFu".
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest != 0) {
    // The bits that no input byte fills are zero, which decode_body insists on. p[1] is read only
    // when rest is 2; otherwise it lies past the end of the input.
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (rest == 2 ? std::uint32_t{p[1]} << 8 : 0);
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
  }
  return out;
}

// Decodes `body` (no padding characters) whose length mod 4 is not 1.
Result<Bytes> decode_body(std::string_view body, const std::array<std::int8_t, 256>& rev) {
  // A single leftover character carries six bits, less than one byte, so no encoding has this
  // length.
  if (body.size() % 4 == 1) return fail("invalid base64 length");
  const std::size_t quads = body.size() / 4, tail = body.size() % 4;
  // A tail of two characters holds one byte and a tail of three holds two: 7 characters give 3 + 2
  // = 5 bytes.
  Bytes out(quads * 3 + (tail == 0 ? 0 : tail - 1));
  std::uint8_t* o = out.data();
  // Call this only when a bad character is known to stand at or after `from`: finding it is what
  // ends the scan, which has no bounds test.
  const auto bad = [&](std::size_t from) {
    std::size_t i = from;
    while (rev[static_cast<unsigned char>(body[i])] >= 0) ++i;
    return fail("invalid base64 character at offset " + std::to_string(i));
  };
  const char* c = body.data();
  for (std::size_t n = 0; n < quads; ++n, c += 4, o += 3) {
    const int a = rev[static_cast<unsigned char>(c[0])], b = rev[static_cast<unsigned char>(c[1])],
              d = rev[static_cast<unsigned char>(c[2])], e = rev[static_cast<unsigned char>(c[3])];
    // -1 has its sign bit set and valid values do not, so one test of the combined bits covers all
    // four characters.
    if ((a | b | d | e) < 0) return bad(n * 4);
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(d) << 6) | std::uint32_t(e);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (tail != 0) {
    std::uint32_t acc = 0;
    for (std::size_t k = 0; k < tail; ++k) {
      const int v = rev[static_cast<unsigned char>(c[k])];
      if (v < 0) return bad(quads * 4);
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
    }
    // Two characters carry one byte and four spare bits; three carry two
    // bytes and two spare bits. The spare bits must be zero.
    const int spare = tail == 2 ? 4 : 2;
    // "QQ" gives acc 0x410, whose low four bits are zero, and then the byte 0x41. "QR" gives 0x411
    // and is refused, so two different texts cannot decode to the same bytes.
    if ((acc & ((1u << spare) - 1)) != 0) return fail("non-zero trailing bits in base64");
    acc >>= spare;
    if (tail == 3) {
      o[0] = static_cast<std::uint8_t>(acc >> 8);
      o[1] = static_cast<std::uint8_t>(acc);
    } else {
      o[0] = static_cast<std::uint8_t>(acc);
    }
  }
  return out;
}

}  // namespace

std::string base64_encode(ByteView data) { return encode(data, kStd, true); }
std::string base64url_encode(ByteView data) { return encode(data, kUrl, false); }

Result<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64 length");
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  // A third '=' (or one inside the text) is refused as a bad character.
  auto r = decode_body(body, kStdRev);
  if (!r) return r;
  // The padding must be exactly what the length needs.
  std::size_t need = (4 - body.size() % 4) % 4;
  if (need != pad) return fail("invalid base64 padding");
  return r;
}

Result<Bytes> base64url_decode(std::string_view text) {
  // decode_body would refuse '=' as well, since it is not in the alphabet; testing here lets the
  // error name the padding.
  if (text.find('=') != std::string_view::npos) return fail("unexpected padding in base64url");
  return decode_body(text, kUrlRev);
}

namespace {
// A separator of 0 means none. Otherwise it goes before each byte but the first, so two bytes with
// ':' give five characters, as in "AB:CD". The array type of `digits` demands 16 digits and the
// closing null.
std::string hex_with(ByteView data, const char (&digits)[17], char separator) {
  std::string out;
  out.reserve(data.size() * (separator ? 3 : 2));
  for (auto b : data) {
    if (separator && !out.empty()) out += separator;
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}
}  // namespace

std::string hex_encode(ByteView data) { return hex_with(data, "0123456789abcdef", 0); }

std::string hex_encode_upper(ByteView data, char separator) { return hex_with(data, "0123456789ABCDEF", separator); }

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2) return fail("odd number of hex digits");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit_value(text[2 * i]), lo = hex_digit_value(text[2 * i + 1]);
    // Tested before the shift, so -1 never reaches the output. The offset is that of the first bad
    // digit: "00x1" fails in the second pair with offset 2.
    if (hi < 0 || lo < 0) return fail("invalid hex digit at offset " + std::to_string(hi < 0 ? 2 * i : 2 * i + 1));
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // char may be signed, and a negative value would index outside kDigits. The UTF-8 bytes C3 A9
    // come out as "%C3%A9".
    const auto b = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
  }
  return out;
}

std::string form_urldecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Needs two characters after the '%'. When they are missing or are not hex digits, only the
    // '%' is copied and what follows is read on its own, so "%+1" becomes "% 1".
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        // Together with the loop's own step this passes all three characters. The decoded byte is
        // not looked at again, so "%2B" yields a '+' and not a space.
        i += 2;
        continue;
      }
    }
    out += c == '+' ? ' ' : c;
  }
  return out;
}

Result<void> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes its length as an int, so a larger span is filled in several chunks. An
    // empty span skips the loop and succeeds.
    std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1)
      return fail("the system random generator failed");
    done += chunk;
  }
  return {};
}

void fill_random_or_abort(std::span<std::uint8_t> out) {
  if (const auto r = fill_random(out); !r) {
    std::fprintf(stderr, "fatal: %s\n", r.error().to_string().c_str());
    std::abort();
  }
}

Result<Bytes> random_bytes(std::size_t n) {
  Bytes out(n);
  QS_TRY(fill_random(out));
  return out;
}

}  // namespace qs
