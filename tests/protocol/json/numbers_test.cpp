// Numbers: strict integer fields, floats as read, the written forms of
// doubles and floats, and the whole-number rule.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "protocol/json/wire.h"

namespace {

namespace p = qs::protocol;

template <class T>
std::string read_as(std::string_view text) {
  auto r = p::read_text<T>(text);
  if (!r) return "error: " + r.error().text();
  return p::to_compact(*r);
}

// One input and what read_as must return for it at each integer width. Rows are filled by position
// and the fields are all strings, so two swapped columns still compile; keep the field order and
// the row order in step.
struct IntCase {
  std::string input;
  std::string u8, u16, u32, u64, i32, i64;
};

TEST(Numbers, IntegerFieldsTakeOnlyIntegersInRange) {
  // The large rows sit on the edges of the types: 4294967296 is one past the u32 maximum,
  // -2147483649 one below the i32 minimum, and 18446744073709551615 the u64 maximum, so it passes
  // for u64 alone. One step further out, 18446744073709551616, the message changes from "invalid
  // value" to "invalid type". For plain values the column equals the length of the input, while
  // the array row reports column 0.
  const IntCase cases[] = {
      {"0", "0", "0", "0", "0", "0", "0"},
      {"60", "60", "60", "60", "60", "60", "60"},
      {"60.0", "error: invalid type: floating point `60.0`, expected u8 at line 1 column 4",
       "error: invalid type: floating point `60.0`, expected u16 at line 1 column 4",
       "error: invalid type: floating point `60.0`, expected u32 at line 1 column 4",
       "error: invalid type: floating point `60.0`, expected u64 at line 1 column 4",
       "error: invalid type: floating point `60.0`, expected i32 at line 1 column 4",
       "error: invalid type: floating point `60.0`, expected i64 at line 1 column 4"},
      {"6e1", "error: invalid type: floating point `60.0`, expected u8 at line 1 column 3",
       "error: invalid type: floating point `60.0`, expected u16 at line 1 column 3",
       "error: invalid type: floating point `60.0`, expected u32 at line 1 column 3",
       "error: invalid type: floating point `60.0`, expected u64 at line 1 column 3",
       "error: invalid type: floating point `60.0`, expected i32 at line 1 column 3",
       "error: invalid type: floating point `60.0`, expected i64 at line 1 column 3"},
      {"30.5", "error: invalid type: floating point `30.5`, expected u8 at line 1 column 4",
       "error: invalid type: floating point `30.5`, expected u16 at line 1 column 4",
       "error: invalid type: floating point `30.5`, expected u32 at line 1 column 4",
       "error: invalid type: floating point `30.5`, expected u64 at line 1 column 4",
       "error: invalid type: floating point `30.5`, expected i32 at line 1 column 4",
       "error: invalid type: floating point `30.5`, expected i64 at line 1 column 4"},
      {"-1", "error: invalid value: integer `-1`, expected u8 at line 1 column 2",
       "error: invalid value: integer `-1`, expected u16 at line 1 column 2",
       "error: invalid value: integer `-1`, expected u32 at line 1 column 2",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 2", "-1", "-1"},
      {"-0", "error: invalid type: floating point `-0.0`, expected u8 at line 1 column 2",
       "error: invalid type: floating point `-0.0`, expected u16 at line 1 column 2",
       "error: invalid type: floating point `-0.0`, expected u32 at line 1 column 2",
       "error: invalid type: floating point `-0.0`, expected u64 at line 1 column 2",
       "error: invalid type: floating point `-0.0`, expected i32 at line 1 column 2",
       "error: invalid type: floating point `-0.0`, expected i64 at line 1 column 2"},
      {"255", "255", "255", "255", "255", "255", "255"},
      {"256", "error: invalid value: integer `256`, expected u8 at line 1 column 3", "256", "256", "256", "256", "256"},
      {"70000", "error: invalid value: integer `70000`, expected u8 at line 1 column 5",
       "error: invalid value: integer `70000`, expected u16 at line 1 column 5", "70000", "70000", "70000", "70000"},
      {"4294967296", "error: invalid value: integer `4294967296`, expected u8 at line 1 column 10",
       "error: invalid value: integer `4294967296`, expected u16 at line 1 column 10",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 10", "4294967296",
       "error: invalid value: integer `4294967296`, expected i32 at line 1 column 10", "4294967296"},
      {"-2147483649", "error: invalid value: integer `-2147483649`, expected u8 at line 1 column 11",
       "error: invalid value: integer `-2147483649`, expected u16 at line 1 column 11",
       "error: invalid value: integer `-2147483649`, expected u32 at line 1 column 11",
       "error: invalid value: integer `-2147483649`, expected u64 at line 1 column 11",
       "error: invalid value: integer `-2147483649`, expected i32 at line 1 column 11", "-2147483649"},
      {"18446744073709551615", "error: invalid value: integer `18446744073709551615`, expected u8 at line 1 column 20",
       "error: invalid value: integer `18446744073709551615`, expected u16 at line 1 column 20",
       "error: invalid value: integer `18446744073709551615`, expected u32 at line 1 column 20",
       "18446744073709551615",
       "error: invalid value: integer `18446744073709551615`, expected i32 at line 1 column 20",
       "error: invalid value: integer `18446744073709551615`, expected i64 at line 1 column 20"},
      // Beyond 64 bits a number reads as a float.
      {"18446744073709551616",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u8 at line 1 column 20",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u16 at line 1 column 20",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 20",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20",
       "error: invalid type: floating point `1.8446744073709552e19`, expected i32 at line 1 column 20",
       "error: invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 20"},
      {"-9223372036854775808", "error: invalid value: integer `-9223372036854775808`, expected u8 at line 1 column 20",
       "error: invalid value: integer `-9223372036854775808`, expected u16 at line 1 column 20",
       "error: invalid value: integer `-9223372036854775808`, expected u32 at line 1 column 20",
       "error: invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20",
       "error: invalid value: integer `-9223372036854775808`, expected i32 at line 1 column 20",
       "-9223372036854775808"},
      {"-9223372036854775809",
       "error: invalid type: floating point `-9.223372036854776e18`, expected u8 at line 1 column 20",
       "error: invalid type: floating point `-9.223372036854776e18`, expected u16 at line 1 column 20",
       "error: invalid type: floating point `-9.223372036854776e18`, expected u32 at line 1 column 20",
       "error: invalid type: floating point `-9.223372036854776e18`, expected u64 at line 1 column 20",
       "error: invalid type: floating point `-9.223372036854776e18`, expected i32 at line 1 column 20",
       "error: invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20"},
      {"\"5\"", "error: invalid type: string \"5\", expected u8 at line 1 column 3",
       "error: invalid type: string \"5\", expected u16 at line 1 column 3",
       "error: invalid type: string \"5\", expected u32 at line 1 column 3",
       "error: invalid type: string \"5\", expected u64 at line 1 column 3",
       "error: invalid type: string \"5\", expected i32 at line 1 column 3",
       "error: invalid type: string \"5\", expected i64 at line 1 column 3"},
      {"null", "error: invalid type: null, expected u8 at line 1 column 4",
       "error: invalid type: null, expected u16 at line 1 column 4",
       "error: invalid type: null, expected u32 at line 1 column 4",
       "error: invalid type: null, expected u64 at line 1 column 4",
       "error: invalid type: null, expected i32 at line 1 column 4",
       "error: invalid type: null, expected i64 at line 1 column 4"},
      {"true", "error: invalid type: boolean `true`, expected u8 at line 1 column 4",
       "error: invalid type: boolean `true`, expected u16 at line 1 column 4",
       "error: invalid type: boolean `true`, expected u32 at line 1 column 4",
       "error: invalid type: boolean `true`, expected u64 at line 1 column 4",
       "error: invalid type: boolean `true`, expected i32 at line 1 column 4",
       "error: invalid type: boolean `true`, expected i64 at line 1 column 4"},
      {"[1]", "error: invalid type: sequence, expected u8 at line 1 column 0",
       "error: invalid type: sequence, expected u16 at line 1 column 0",
       "error: invalid type: sequence, expected u32 at line 1 column 0",
       "error: invalid type: sequence, expected u64 at line 1 column 0",
       "error: invalid type: sequence, expected i32 at line 1 column 0",
       "error: invalid type: sequence, expected i64 at line 1 column 0"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed input names the row
  // that failed, which the shared line number would not show.
  for (const auto& c : cases) {
    EXPECT_EQ(read_as<std::uint8_t>(c.input), c.u8) << c.input;
    EXPECT_EQ(read_as<std::uint16_t>(c.input), c.u16) << c.input;
    EXPECT_EQ(read_as<std::uint32_t>(c.input), c.u32) << c.input;
    EXPECT_EQ(read_as<std::uint64_t>(c.input), c.u64) << c.input;
    EXPECT_EQ(read_as<std::int32_t>(c.input), c.i32) << c.input;
    EXPECT_EQ(read_as<std::int64_t>(c.input), c.i64) << c.input;
  }
}

// Here integers and -0 are accepted, with the sign of zero kept. The two ends of the range differ:
// a value too large for a double is an error, but one too small becomes a zero with its sign, so
// -1e-400 gives -0.0.
TEST(Numbers, FloatFieldsTakeAnyNumber) {
  struct Case {
    std::string input, f64;
  };
  // 1.7976931348623157e308 is the largest double, and 1.7976931348623159e308 lies far enough above
  // it to round past the range, so it is refused. 0e999999 shows that a huge exponent on a zero is
  // not an overflow. Digits beyond a double's precision are rounded: 0.30000000000000004441 comes
  // back as 0.30000000000000004.
  const Case cases[] = {
      {"2", "2.0"},
      {"-3", "-3.0"},
      {"1234", "1234.0"},
      {"0.1", "0.1"},
      {"-0", "-0.0"},
      {"1e400", "error: number out of range at line 1 column 5"},
      {"-1e400", "error: number out of range at line 1 column 6"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0e999999", "0.0"},
      {"5e-324", "5e-324"},
      {"2.2250738585072014e-308", "2.2250738585072014e-308"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"1.7976931348623159e308", "error: number out of range at line 1 column 22"},
      {"123456789012345678901234567890", "1.2345678901234568e29"},
      {"0.30000000000000004441", "0.30000000000000004"},
      {"\"12\"", "error: invalid type: string \"12\", expected f64 at line 1 column 4"},
      {"null", "error: invalid type: null, expected f64 at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_as<double>(c.input), c.f64) << c.input;
  EXPECT_EQ(read_as<float>("0.3"), "0.3");
  // 16777217 is 2^24 + 1, the first whole number a float cannot hold; it lies halfway between two
  // floats and rounds to the even one, 16777216.
  EXPECT_EQ(read_as<float>("16777217"), "16777216.0");
  // Beyond float's range: the largest float, which writes and reads back.
  EXPECT_EQ(read_as<float>("1e39"), "3.4028235e38");
  // The limit keeps the sign. This differs from reading a double, where 1e400 is an error instead
  // of the largest value.
  EXPECT_EQ(read_as<float>("-1e300"), "-3.4028235e38");
  // 1e-50 is below the smallest subnormal float, about 1.4e-45, so it becomes zero without an
  // error.
  EXPECT_EQ(read_as<float>("1e-50"), "0.0");
  EXPECT_EQ(read_as<float>("true"), "error: invalid type: boolean `true`, expected f32 at line 1 column 4");
}

// Pins where the notation switches: 1e15 is still written out in full and 1e16 takes an exponent;
// at the small end 0.00001 is plain and 1e-6 is not. Whole values in plain notation end in ".0",
// which keeps them floats when read again, but exponent forms get no added fraction. JSON has no
// token for infinity or NaN, so these become null.
TEST(Numbers, DoublesAreWrittenShortestWithWholeValuesKeepingAFraction) {
  struct Case {
    double v;
    std::string text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.0, "2.0"},
      {81.5, "81.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.0, "123456789.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    // A fresh string for each row, so the comparison sees just what this one call wrote.
    std::string out;
    p::write_f64(out, c.v);
    EXPECT_EQ(out, c.text) << c.v;
  }
  std::string f;
  p::write_f32(f, 0.3f);
  EXPECT_EQ(f, "0.3");
  // The same float has two written forms. write_f32 gives the shortest text that identifies the
  // float, "0.3", while the value form prints the digits of 0.3f widened to a double.
  EXPECT_EQ(p::print_value(p::f32_value(0.3f)), "0.30000001192092896");
  EXPECT_EQ(p::print_value(p::f64_value(std::nan(""))), "null");
}

// A whole value of magnitude below 1000000000 is written as an integer; from that bound on it
// stays a float, so 999999999.0 gives 999999999 but 1000000000.0 keeps its ".0". Fractions are
// left alone, and -0.0 becomes plain 0, losing its sign.
TEST(Numbers, WholeAsInteger) {
  struct Case {
    double v;
    // The text form and the value form are listed separately because they can differ: 1e300 is
    // "1e300" in one and "1e+300" in the other.
    std::string compact, value_form;
    // The stored type is checked as well as the text, since "null" in print does not prove that a
    // null is stored: a NaN from f64_value prints the same way.
    p::JsonValue::value_t kind;
  };
  using K = p::JsonValue::value_t;
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {2.0, "2", "2", K::number_integer},
      {-3.0, "-3", "-3", K::number_integer},
      {0.5, "0.5", "0.5", K::number_float},
      {1.75, "1.75", "1.75", K::number_float},
      {-0.0, "0", "0", K::number_integer},
      {999999999.0, "999999999", "999999999", K::number_integer},
      {-999999999.0, "-999999999", "-999999999", K::number_integer},
      {999999999.5, "999999999.5", "999999999.5", K::number_float},
      {1000000000.0, "1000000000.0", "1000000000.0", K::number_float},
      {-1000000000.0, "-1000000000.0", "-1000000000.0", K::number_float},
      {1e300, "1e300", "1e+300", K::number_float},
      {inf, "null", "null", K::null},
      {-inf, "null", "null", K::null},
      {std::nan(""), "null", "null", K::null},
  };
  for (const auto& c : cases) {
    std::string out;
    p::whole_as_integer(out, c.v);
    EXPECT_EQ(out, c.compact) << c.v;
    // Runs the same rule through the function that builds a JsonValue, so a change to the bound in
    // just one of the two functions fails here.
    auto v = p::whole_as_integer_value(c.v);
    EXPECT_EQ(v.type(), c.kind) << c.v;
    EXPECT_EQ(p::print_value(v), c.value_form) << c.v;
    // Either form reads back as the same double (non-finite ones do not read).
    if (std::isfinite(c.v)) {
      auto back = p::read_text<double>(out);
      ASSERT_TRUE(back.has_value());
      // -0.0 was written as 0, so zero is what should come back. EXPECT_EQ compares with ==, under
      // which both zeros are equal, so the sign of a zero is not checked here.
      EXPECT_EQ(*back, c.v == 0 ? 0.0 : c.v);
    }
  }
}

// A finite double or float reads back bit for bit from both written forms.
template <class F>
void expect_round_trip(F v) {
  using Bits = std::conditional_t<sizeof(F) == 8, std::uint64_t, std::uint32_t>;
  std::string compact;
  p::JsonValue value;
  // The size of F picks the pair of writers at compile time. A float must go through the f32 pair,
  // because widening it first would test the double writer instead. Callers pass finite values
  // only: the others are written as null, which does not read as a number.
  if constexpr (sizeof(F) == 8) {
    p::write_f64(compact, v);
    value = p::f64_value(v);
  } else {
    p::write_f32(compact, v);
    value = p::f32_value(v);
  }
  // Both texts must give back the same value even where they differ: for 0.3f they are "0.3" and
  // "0.30000001192092896".
  for (const std::string& text : {compact, p::print_value(value)}) {
    auto back = p::read_text<F>(text);
    // Stops before *back is used on a failed read. ASSERT returns from this helper alone, so the
    // calling test goes on with its next value.
    ASSERT_TRUE(back.has_value()) << text;
    // Comparing bits is stricter than ==, which would accept 0.0 for -0.0.
    ASSERT_EQ(std::bit_cast<Bits>(*back), std::bit_cast<Bits>(v)) << text;
  }
}

TEST(Numbers, RandomDoublesRoundTripInBothForms) {
  // The fixed seed makes the engine produce the same sequence on each run, so a failure can be
  // repeated.
  std::mt19937_64 rng(20260316);
  for (int i = 0; i < 200000; ++i) {
    // Random bits spread the values over all exponents, subnormals included, where a uniform range
    // would hardly produce tiny magnitudes. About 1 pattern in 2048 has the exponent of infinity
    // or NaN and is skipped below.
    double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) expect_round_trip(d);
  }
  // Doubles of everyday sizes, too.
  std::uniform_real_distribution<double> everyday(-1e6, 1e6);
  // Random bit patterns seldom fall in this range, so it gets its own pass.
  for (int i = 0; i < 100000; ++i) expect_round_trip(everyday(rng));
}

TEST(Numbers, RandomFloatsRoundTripInBothForms) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // The engine's result type may be wider than 32 bits, and std::bit_cast needs equal sizes,
    // hence the cast. About 1 pattern in 256 is not finite and is skipped.
    float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (std::isfinite(f)) expect_round_trip(f);
  }
  // Covers -1 up to but not including 1, with the float distribution so that no double is narrowed
  // on the way.
  std::uniform_real_distribution<float> controller(-1.0f, 1.0f);
  for (int i = 0; i < 100000; ++i) expect_round_trip(controller(rng));
}

}  // namespace
