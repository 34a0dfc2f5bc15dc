/*
 * Chooses which of two motion sources is sent on. Until both signs are known, window deltas pass
 * through while both sources are summed; afterwards raw deltas go out with their signs, and window
 * deltas fill in only when raw ones pause.
 */
#include "platform/raw_motion.h"

#include <cmath>

#include "base/log.h"

namespace qs::platform {
namespace {

double stored_sign(UserDefaults* defaults, std::string_view key) {
  if (!defaults) return 0;
  const auto value = defaults->get(key);
  const double* number = value ? std::get_if<double>(&*value) : nullptr;
  return number && (*number == 1 || *number == -1) ? *number : 0;
}

// Learns an axis's sign once both sums are large enough to tell.
void learn(double& sign, double window_sum, double raw_sum) {
  if (sign != 0 || std::abs(window_sum) <= RawMotion::kWindowSum || std::abs(raw_sum) <= RawMotion::kRawSum) return;
  // Window 45 against raw -9 gives -1. The sums are signed, so motion back and forth cancels and
  // delays learning.
  sign = (window_sum > 0) == (raw_sum > 0) ? 1 : -1;
}

}  // namespace

RawMotion::RawMotion(UserDefaults* defaults, Clock& clock)
    : defaults_(defaults),
      clock_(clock),
      sign_x_(stored_sign(defaults, kSignXKey)),
      sign_y_(stored_sign(defaults, kSignYKey)) {}

std::optional<std::pair<double, double>> RawMotion::window_delta(double dx, double dy) {
  if (dx == 0 && dy == 0) return std::nullopt;
  if (!known()) {
    window_x_ += dx;
    window_y_ += dy;
    // Learning happens only here; raw_delta just adds to its sums.
    learn(sign_x_, window_x_, raw_x_);
    learn(sign_y_, window_y_, raw_y_);
    if (known()) store();
  }
  if (known() && last_raw_ && clock_.now() - *last_raw_ < kRawActive) return std::nullopt;
  return std::pair(dx, dy);
}

std::optional<std::pair<double, double>> RawMotion::raw_delta(double dx, double dy) {
  // Set even for a zero delta or before the signs are known, so window_delta can tell that the raw
  // source is alive.
  last_raw_ = clock_.now();
  raw_x_ += dx;
  raw_y_ += dy;
  if (!known() || (dx == 0 && dy == 0)) return std::nullopt;
  return std::pair(sign_x_ * dx, sign_y_ * dy);
}

void RawMotion::store() {
  if (!defaults_) return;
  auto stored = defaults_->set(kSignXKey, sign_x_);
  if (stored) stored = defaults_->set(kSignYKey, sign_y_);
  // Learned again on the next run; this one goes on with the signs it has.
  if (!stored) QS_WARN("input", "the raw mouse directions were not saved: {}", stored.error().to_string());
}

}  // namespace qs::platform
