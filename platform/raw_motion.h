// Captured pointer motion from two sources: the window's own motion events
// (deltas in the window's directions) and the device's raw motion (deltas
// as the device counts them, which may run the other way on an axis). The
// raw deltas are multiplied by a sign per axis, learned once by comparing
// the sums of both sources and kept in the user defaults ("rawMouseSignX",
// "rawMouseSignY": 1 or -1) across runs. While the raw path delivers, the
// window's own deltas are dropped so that no motion goes twice.
//
//   RawMotion motion(&defaults, clock);
//   if (auto d = motion.window_delta(dx, dy)) send(d->first, d->second);
//   if (auto d = motion.raw_delta(rdx, rdy)) send(d->first, d->second);
//
// Main thread only.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "platform/user_defaults.h"

namespace qs::platform {

class RawMotion {
 public:
  static constexpr std::string_view kSignXKey = "rawMouseSignX";
  static constexpr std::string_view kSignYKey = "rawMouseSignY";
  // A sign is learned once the window's deltas on its axis sum beyond this
  // many points and the raw ones beyond `kRawSum`.
  static constexpr double kWindowSum = 40.0;
  static constexpr double kRawSum = 8.0;
  // The raw path counts as delivering for this long after a raw delta.
  static constexpr Duration kRawActive = std::chrono::milliseconds(250);

  // Loads the signs from `defaults` (none: kept for this run only); a value
  // other than 1 or -1 is not learned yet.
  explicit RawMotion(UserDefaults* defaults, Clock& clock = real_clock());

  // A delta of the window's own motion while captured: what to send, none
  // when nothing moved or the raw path delivers.
  std::optional<std::pair<double, double>> window_delta(double dx, double dy);
  // A raw delta while captured: what to send, none until both signs are
  // known or when nothing moved.
  std::optional<std::pair<double, double>> raw_delta(double dx, double dy);

  // 0 while not learned, else 1 or -1.
  double sign_x() const { return sign_x_; }
  double sign_y() const { return sign_y_; }

 private:
  bool known() const { return sign_x_ != 0 && sign_y_ != 0; }
  void store();

  UserDefaults* defaults_;
  Clock& clock_;
  double sign_x_ = 0, sign_y_ = 0;
  double window_x_ = 0, window_y_ = 0;  // summed window deltas
  double raw_x_ = 0, raw_y_ = 0;        // summed raw deltas
  std::optional<Instant> last_raw_;
};

}  // namespace qs::platform
