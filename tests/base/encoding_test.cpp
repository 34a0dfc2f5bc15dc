/*
 * Fixes the behaviour of the text encodings and of the random source. Encoders return text
 * directly, while the Base64 and hex decoders return either bytes or an error whose exact text,
 * often with an offset, is compared here. Base64 decoding is strict about padding, alphabet and
 * unused bits; form decoding has no error and passes a broken escape through unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace qs {
namespace {

std::string str(const Bytes& b) { return {b.begin(), b.end()}; }

struct Pair {
  std::string plain;
  // With padding and the characters "+" and "/"; the URL form below has no padding and uses "-"
  // and "_" instead.
  std::string std_form;
  std::string url_form;
};

TEST(Base64, EncodesAndDecodesRfcVectors) {
  // Lengths 0 to 6 cover each remainder modulo 3: one byte over gives two characters, two bytes
  // over give three. The last row's bytes fb ff bf split into the six-bit values 62, 63, 62, 63,
  // the two places where the alphabets differ.
  const Pair cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.std_form);
    EXPECT_EQ(base64url_encode(as_bytes(c.plain)), c.url_form);
    auto d = base64_decode(c.std_form);
    ASSERT_TRUE(d) << c.std_form;
    EXPECT_EQ(str(*d), c.plain);
    auto u = base64url_decode(c.url_form);
    ASSERT_TRUE(u) << c.url_form;
    EXPECT_EQ(str(*u), c.plain);
  }
}

TEST(Base64, RefusesEveryNonCanonicalForm) {
  struct Bad {
    const char* text;
    const char* why;
  };
  // The length is judged before the characters: "Zm 9v" has five and fails on length, while "
  // Zm9vYmE" has eight and fails on the blank at offset 0. In "Zh==" the h is 33, or 100001 in
  // binary, and its low four bits belong to no byte, so they must be zero.
  const Bad standard[] = {
      {"Zg", "invalid base64 length"},             // missing padding
      {"Zg=", "invalid base64 length"},            // short padding
      {"Zg===", "invalid base64 length"},          // extra padding
      {"Zm9v====", "invalid base64 character at offset 4"},
      {"Zh==", "non-zero trailing bits in base64"},
      {"Zm9=", "non-zero trailing bits in base64"},
      {"Zm8==", "invalid base64 length"},
      {"Zm 9v", "invalid base64 length"},
      {"Zm9v\n", "invalid base64 length"},
      {"Zm\n9vYg==", "invalid base64 length"},
      {" Zm9vYmE", "invalid base64 character at offset 0"},
      {"Zm9-", "invalid base64 character at offset 3"},
      {"Zm=v", "invalid base64 character at offset 2"},
      {"Z===", "invalid base64 character at offset 1"},
      {"A", "invalid base64 length"},
  };
  for (const auto& b : standard) {
    auto r = base64_decode(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().text(), b.why) << b.text;
  }
  // Without padding the length need not be a multiple of 4, but one character over, as in "Z",
  // carries six bits and cannot make a byte.
  const Bad url[] = {
      {"Zg==", "unexpected padding in base64url"},
      {"Zh", "non-zero trailing bits in base64"},
      {"Z", "invalid base64 length"},
      {"+/+/", "invalid base64 character at offset 0"},
      {"Zm9v Zg", "invalid base64 character at offset 4"},
  };
  for (const auto& b : url) {
    auto r = base64url_decode(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().text(), b.why) << b.text;
  }
}

TEST(Base64, RoundTripsRandomData) {
  // Goes through the empty input and every remainder modulo 3 many times.
  for (std::size_t n = 0; n < 70; ++n) {
    auto data = random_bytes(n);
    ASSERT_TRUE(data);
    EXPECT_EQ(*base64_decode(base64_encode(*data)), *data);
    EXPECT_EQ(*base64url_decode(base64url_encode(*data)), *data);
  }
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // literal at once.
  const std::string raw("\x00\x01\xab\xff", 4);
  EXPECT_EQ(hex_encode(as_bytes(raw)), "0001abff");
  EXPECT_EQ(str(*hex_decode("0001ABff")), raw);
  EXPECT_EQ(hex_decode("abc").error().text(), "odd number of hex digits");
  EXPECT_EQ(hex_decode("0g").error().text(), "invalid hex digit at offset 1");
  EXPECT_EQ(hex_decode(" 0").error().text(), "invalid hex digit at offset 0");
}

TEST(FormEncoding, EncodesQueryTextAndDecodesItBack) {
  // A blank becomes "+", "~" is escaped, and the two UTF-8 bytes of é are escaped one by one.
  // Decoding also takes lower-case digits, as in "%2f".
  EXPECT_EQ(form_urlencode("Ab9*-._ ~/%\xc3\xa9"), "Ab9*-._+%7E%2F%25%C3%A9");
  EXPECT_EQ(form_urldecode("Ab9*-._+%7E%2f%25%C3%A9"), "Ab9*-._ ~/%\xc3\xa9");
  // A "%" without two hex digits after it stays as it is.
  EXPECT_EQ(form_urldecode("%zz%4%"), "%zz%4%");
  // "%41" is a whole escape and gives "A"; "%4" at the end lacks a digit and stays.
  EXPECT_EQ(form_urldecode("%41%4"), "A%4");
}

TEST(Hex, UpperCaseWithSeparator) {
  const std::string raw("\x00\x01\xab\xff", 4);
  EXPECT_EQ(hex_encode_upper(as_bytes(raw), ':'), "00:01:AB:FF");
  // A single byte shows that the separator stands only between bytes.
  EXPECT_EQ(hex_encode_upper(as_bytes(raw.substr(2, 1)), ':'), "AB");
  EXPECT_EQ(hex_encode_upper({}, ':'), "");
}

TEST(Random, ProducesDistinctBytes) {
  auto a = random_bytes(32), b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two equal draws of 32 random bytes are too unlikely to make this test fail by chance.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace qs
