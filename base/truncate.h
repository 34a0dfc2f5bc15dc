// Truncating conversions for numbers from outside, beside the rounding ones
// of base/numbers.h: toward zero, clamped to the integer's range.
#pragma once

#include <cmath>

#include "base/numbers.h"

namespace qs {

// Truncates toward zero and clamps to I's range: +inf gives the maximum,
// -inf the minimum, NaN gives `if_nan`.
template <std::integral I>
I trunc_saturating(double v, I if_nan = 0) {
  if (std::isnan(v)) return if_nan;
  const double whole = std::trunc(v);
  if (whole < detail::lower_bound_inclusive<I>()) return std::numeric_limits<I>::min();
  if (whole >= detail::upper_bound_exclusive<I>()) return std::numeric_limits<I>::max();
  return static_cast<I>(whole);
}

}  // namespace qs
