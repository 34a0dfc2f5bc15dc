// Checked and saturating conversions for numbers that come from outside
// (JSON, packets, user input). A double never becomes an integer or a float
// through a raw cast.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace qs {

namespace detail {
// The exact double just past the top of I's range (2^digits), and the bottom.
constexpr double pow2(int n) {
  double r = 1.0;
  for (int i = 0; i < n; ++i) r *= 2.0;
  return r;
}
template <std::integral I>
constexpr double upper_bound_exclusive() {
  return pow2(std::numeric_limits<I>::digits);
}
template <std::integral I>
constexpr double lower_bound_inclusive() {
  return std::is_signed_v<I> ? -pow2(std::numeric_limits<I>::digits) : 0.0;
}
}  // namespace detail

// Rounds half away from zero; nullopt for NaN, ±inf and results outside I.
template <std::integral I>
std::optional<I> round_checked(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double r = std::round(v);
  if (!(r >= detail::lower_bound_inclusive<I>() && r < detail::upper_bound_exclusive<I>()))
    return std::nullopt;
  return static_cast<I>(r);
}

// Rounds half away from zero and clamps to I's range: +inf gives the maximum,
// -inf the minimum, NaN gives `if_nan`.
template <std::integral I>
I round_saturating(double v, I if_nan = 0) {
  if (std::isnan(v)) return if_nan;
  double r = std::round(v);
  if (r < detail::lower_bound_inclusive<I>()) return std::numeric_limits<I>::min();
  if (r >= detail::upper_bound_exclusive<I>()) return std::numeric_limits<I>::max();
  return static_cast<I>(r);
}

// The integer a double stands for exactly (no fraction), or nullopt.
template <std::integral I>
std::optional<I> whole_checked(double v) {
  if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
  if (!(v >= detail::lower_bound_inclusive<I>() && v < detail::upper_bound_exclusive<I>()))
    return std::nullopt;
  return static_cast<I>(v);
}

// Narrows a double to float; finite values beyond float's range become ±inf,
// NaN stays NaN.
inline float to_float_saturating(double v) {
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  constexpr double kMax = std::numeric_limits<float>::max();
  // Past FLT_MAX plus half of float's last step, round-to-nearest gives infinity.
  const double kOverflow = kMax + std::ldexp(1.0, 103);
  if (v >= kOverflow) return std::numeric_limits<float>::infinity();
  if (v > kMax) return std::numeric_limits<float>::max();
  if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
  if (v < -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(v);
}

// Integer to integer: nullopt when the value does not fit.
template <std::integral To, std::integral From>
constexpr std::optional<To> narrow(From v) {
  if (!std::in_range<To>(v)) return std::nullopt;
  return static_cast<To>(v);
}

// Integer to integer, clamped to To's range.
template <std::integral To, std::integral From>
constexpr To clamp_to(From v) {
  if (std::cmp_less(v, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(v, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(v);
}

template <std::integral I>
constexpr std::optional<I> checked_add(I a, I b) {
  I r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <std::integral I>
constexpr std::optional<I> checked_sub(I a, I b) {
  I r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <std::integral I>
constexpr std::optional<I> checked_mul(I a, I b) {
  I r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <std::integral I>
constexpr I saturating_add(I a, I b) {
  I r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<I>) return b < 0 ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
  return std::numeric_limits<I>::max();
}
template <std::integral I>
constexpr I saturating_sub(I a, I b) {
  I r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<I>) return b > 0 ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
  return std::numeric_limits<I>::min();
}
template <std::integral I>
constexpr I saturating_mul(I a, I b) {
  I r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<I>) return ((a < 0) != (b < 0)) ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
  return std::numeric_limits<I>::max();
}

}  // namespace qs
