/*
 * Checks how the numeric helpers in qs behave at the edges of their types, with literal inputs and
 * no state shared between tests. The checked helpers answer a result that does not fit with an
 * empty optional, while the saturating ones give the nearest limit instead. NaN has no nearest
 * limit, so the saturating conversions to integers take a separate answer for it. Many inputs sit
 * just on either side of a limit, where rounding and the range test affect each other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/numbers.h"
#include "base/truncate.h"

namespace qs {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Numbers, RoundCheckedHalfAwayFromZero) {
  struct Case {
    double in;
    std::optional<std::int32_t> out;
  };
  // Halves move away from zero, so -2.5 gives -3, where floor(x + 0.5) would give -2.
  // 0.49999999999999994 is the largest double below 0.5; adding 0.5 to it already rounds up to
  // 1.0, so that shortcut would wrongly give 1.
  const Case cases[] = {
      {0.5, 1},          {-0.5, -1},         {1.5, 2},     {2.5, 3},      {-2.5, -3},
      {0.49999999999999994, 0},              {-0.0, 0},    {kNaN, {}},    {kInf, {}},
      {-kInf, {}},       {2147483647.0, 2147483647},      {2147483647.4, 2147483647},
      {2147483647.5, {}}, {-2147483648.0, -2147483648LL}, {-2147483648.5, {}},
      {-2147483648.4, -2147483648LL},
  };
  for (const auto& c : cases) EXPECT_EQ(round_checked<std::int32_t>(c.in), c.out) << c.in;

  // The range applies to the rounded value: 255.4 becomes 255 and fits, 255.5 becomes 256 and does
  // not.
  EXPECT_EQ(round_checked<std::uint8_t>(255.4), 255);
  EXPECT_EQ(round_checked<std::uint8_t>(255.5), std::nullopt);
  EXPECT_EQ(round_checked<std::uint8_t>(-0.4), 0);
  EXPECT_EQ(round_checked<std::uint8_t>(-0.5), std::nullopt);
  // The maximum, 2^63 - 1, has no double of its own and converts to 2^63, so comparing with "<=
  // max" in double would let this value through.
  EXPECT_EQ(round_checked<std::int64_t>(9223372036854775807.0), std::nullopt);  // 2^63
  EXPECT_EQ(round_checked<std::int64_t>(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  // This is 2^64 - 2048, the largest double below 2^64.
  EXPECT_EQ(round_checked<std::uint64_t>(18446744073709549568.0), 18446744073709549568ULL);
  EXPECT_EQ(round_checked<std::uint64_t>(18446744073709551616.0), std::nullopt);  // 2^64
}

TEST(Numbers, RoundSaturating) {
  EXPECT_EQ(round_saturating<std::int16_t>(kInf), 32767);
  EXPECT_EQ(round_saturating<std::int16_t>(-kInf), -32768);
  EXPECT_EQ(round_saturating<std::int16_t>(kNaN), 0);
  // The second argument is the answer for NaN; left out, it is 0.
  EXPECT_EQ(round_saturating<std::int16_t>(kNaN, -1), -1);
  EXPECT_EQ(round_saturating<std::int16_t>(32767.5), 32767);
  EXPECT_EQ(round_saturating<std::int16_t>(-32768.5), -32768);
  EXPECT_EQ(round_saturating<std::int16_t>(-12.5), -13);
  EXPECT_EQ(round_saturating<std::uint32_t>(-3.0), 0u);
  EXPECT_EQ(round_saturating<std::int64_t>(1e300), std::numeric_limits<std::int64_t>::max());
}

TEST(Numbers, TruncSaturating) {
  EXPECT_EQ(trunc_saturating<std::int16_t>(kInf), 32767);
  EXPECT_EQ(trunc_saturating<std::int16_t>(-kInf), -32768);
  EXPECT_EQ(trunc_saturating<std::uint8_t>(kNaN), 0);
  EXPECT_EQ(trunc_saturating<std::uint8_t>(kNaN, 7), 7);
  EXPECT_EQ(trunc_saturating<std::int16_t>(-12.9), -12);
  // Truncation drops the fraction toward zero, so 16383.5 stays 16383, where rounding would give
  // 16384.
  EXPECT_EQ(trunc_saturating<std::int16_t>(16383.5), 16383);
  EXPECT_EQ(trunc_saturating<std::uint8_t>(127.5), 127);
  EXPECT_EQ(trunc_saturating<std::uint8_t>(255.99), 255);
  EXPECT_EQ(trunc_saturating<std::uint8_t>(256.0), 255);
  EXPECT_EQ(trunc_saturating<std::uint8_t>(-0.9), 0);
  EXPECT_EQ(trunc_saturating<std::int64_t>(-1e300), std::numeric_limits<std::int64_t>::min());
}

TEST(Numbers, WholeChecked) {
  EXPECT_EQ(whole_checked<std::int32_t>(60.0), 60);
  EXPECT_EQ(whole_checked<std::int32_t>(-0.0), 0);
  EXPECT_EQ(whole_checked<std::int32_t>(60.5), std::nullopt);
  EXPECT_EQ(whole_checked<std::uint16_t>(65536.0), std::nullopt);
  EXPECT_EQ(whole_checked<std::uint16_t>(-1.0), std::nullopt);
  EXPECT_EQ(whole_checked<std::int32_t>(kNaN), std::nullopt);
}

TEST(Numbers, FloatSaturatesToInfinity) {
  constexpr double kFmax = std::numeric_limits<float>::max();
  // Floats just below the largest one are 2^104 apart, so 2^103 is half a step. Adding a quarter
  // step rounds back to the maximum; adding half a step is a tie, which goes to infinity.
  const double half_step = std::ldexp(1.0, 103);
  EXPECT_EQ(to_float_saturating(1.5), 1.5f);
  EXPECT_EQ(to_float_saturating(kFmax), std::numeric_limits<float>::max());
  EXPECT_EQ(to_float_saturating(kFmax + half_step / 2), std::numeric_limits<float>::max());
  EXPECT_EQ(to_float_saturating(kFmax + half_step), std::numeric_limits<float>::infinity());
  EXPECT_EQ(to_float_saturating(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(to_float_saturating(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(to_float_saturating(kInf), std::numeric_limits<float>::infinity());
  EXPECT_EQ(to_float_saturating(1e-300), 0.0f);
  EXPECT_TRUE(std::isnan(to_float_saturating(kNaN)));
}

TEST(Numbers, CheckedAndSaturatingIntegers) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(checked_add<std::int64_t>(kMax - 1, 1), kMax);
  EXPECT_EQ(checked_add<std::int64_t>(kMax, 1), std::nullopt);
  EXPECT_EQ(checked_add<std::int64_t>(kMin, -1), std::nullopt);
  // 3037000499 is the largest integer whose square fits in 63 bits; the next square is already too
  // large.
  EXPECT_EQ(checked_mul<std::int64_t>(3037000499, 3037000499), 9223372030926249001);
  EXPECT_EQ(checked_mul<std::int64_t>(3037000500, 3037000500), std::nullopt);
  // Negating the minimum gives 2^63, one more than the maximum.
  EXPECT_EQ(checked_mul<std::int64_t>(-1, kMin), std::nullopt);
  EXPECT_EQ(checked_mul<std::uint64_t>(1ULL << 32, 1ULL << 32), std::nullopt);
  EXPECT_EQ(saturating_add<std::int64_t>(kMax, 5), kMax);
  EXPECT_EQ(saturating_add<std::int64_t>(kMin, -5), kMin);
  EXPECT_EQ(saturating_mul<std::int64_t>(kMin, 2), kMin);
  // The sign of the true product picks the limit: two negatives overflow upwards, to the maximum.
  EXPECT_EQ(saturating_mul<std::int64_t>(kMin, -2), kMax);
  EXPECT_EQ(saturating_sub<std::uint32_t>(3, 5), 0u);
  EXPECT_EQ(narrow<std::uint8_t>(256), std::nullopt);
  EXPECT_EQ(narrow<std::uint8_t>(255), 255);
  EXPECT_EQ(narrow<std::uint32_t>(-1), std::nullopt);
  EXPECT_EQ(clamp_to<std::uint16_t>(-7), 0);
  EXPECT_EQ(clamp_to<std::uint16_t>(70000), 65535);
}

}  // namespace
}  // namespace qs
