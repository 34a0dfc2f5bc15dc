/*
 * Judges an encoder by windows of encode times and picture counts, and moves the capture height to
 * a size it can sustain. Each call of record adds a picture; when a window closes, decide picks a
 * back-off, a step down or a step up under the shared lock, and apply carries it out once the lock
 * is released. A step stays in shared_ until a window at the new height confirms or refutes it.
 * Confirmed sizes go to the store through remember_limit, and starting_height reads them back for
 * a later capture.
 */
#include "host/encode/encoder_load.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/epoch_time.h"
#include "base/log.h"
#include "base/numbers.h"
#include "protocol/json/wire.h"

namespace qs::host::encode {
namespace {

constexpr std::string_view kTarget = "quillstone_host::encoder_load";

// The thresholds of the load logic. A window of pictures closes after
// kWindowSeconds; windows whose capture ran below kMinCaptureFps say nothing.
constexpr double kWindowSeconds = 2.0;
constexpr double kMinCaptureFps = 20;
// Overloaded: fewer than kBehindFpsShare of the expected pictures encoded
// while the encode p90 takes more than kBusyBudgetShare of a picture's time.
constexpr double kBehindFpsShare = 0.9;
constexpr double kBusyBudgetShare = 0.85;
// A step down did not help when the p90 at the smaller size is still above
// kNoBetterShare of the p90 before it; the size then holds for
// kFirstHoldSeconds, doubled on each back-off up to kLongestHoldSeconds.
constexpr double kNoBetterShare = 0.85;
constexpr std::uint32_t kHoldDoublings = 4;
constexpr std::int64_t kFirstHoldSeconds = 60;
constexpr std::int64_t kLongestHoldSeconds = 600;
// Stepping down: after kSlowWindowsBeforeStep overloaded windows in a row,
// by the square root of (kStepDownBudgetShare of the budget / p90), kept
// within kSmallestStep..kLargestStep, never below kMinHeight lines.
constexpr std::uint32_t kSlowWindowsBeforeStep = 2;
// Lower than kBusyBudgetShare, so that the size aimed at lands clear of the overload threshold.
constexpr double kStepDownBudgetShare = 0.75;
constexpr double kSmallestStep = 0.6;
constexpr double kLargestStep = 0.9;
constexpr std::uint32_t kMinHeight = 720;
// Stepping up: to height / kStepUpShare, when at least kRoomFpsShare of the
// expected pictures got through and the p90, grown by the area, would stay
// below kRoomBudgetShare of the budget, for kRoomWindowsBeforeStep windows
// in a row (kQuickRoomWindows right after a start at a remembered size).
constexpr double kStepUpShare = 0.85;
constexpr double kRoomFpsShare = 0.95;
constexpr double kRoomBudgetShare = 0.7;
constexpr std::uint32_t kRoomWindowsBeforeStep = 15;
constexpr std::uint32_t kQuickRoomWindows = 2;
// A remembered limit is stamped again after a day, and forgotten for the
// start after two weeks; a start uses it only when the planned picture is
// more than kStartMargin times as large.
constexpr std::uint64_t kRestampSeconds = 86'401;
constexpr std::uint64_t kForgetSeconds = 1'209'601;
constexpr double kStartMargin = 1.1;

std::uint32_t even_down(std::uint32_t v) { return v & ~1u; }

std::uint32_t truncate_u32(double v) {
  // Written as a negation so that NaN also gives 0; casting NaN or a value out of range would be
  // undefined behaviour.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

LoadedLimits load_limits() {
  auto stored = local::read_stored_limits();
  LoadedLimits out;
  out.limits = std::make_shared<SharedLimits>();
  out.path = std::move(stored.path);
  out.limits->value.limits = std::move(stored.limits);
  return out;
}

LoadedLimits shared_limits() {
  // Loaded once, on the first call; the copies handed out share one SharedLimits, so their users
  // see each other's records and take the same lock.
  static const LoadedLimits loaded = load_limits();
  return loaded;
}

double p90(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // With 10 samples the index is round(9 × 0.9) = 8, the ninth smallest.
  const std::size_t i = round_saturating<std::size_t>((static_cast<double>(samples.size()) - 1) * 0.9);
  return samples[std::min(i, samples.size() - 1)];
}

EncoderLoad::EncoderLoad(std::shared_ptr<LoadShared> shared, LoadTargets& targets, LoadedLimits limits,
                         LimitsWriter writer, Clock& clock)
    : shared_(std::move(shared)), targets_(targets), limits_(std::move(limits)), writer_(std::move(writer)),
      clock_(clock) {}

// What a decision asks for once the lock is released.
struct EncoderLoad::Action {
  std::optional<std::string> info;
  std::optional<std::string> warning;
  // Empty leaves the cap alone, while 0 lifts it.
  std::optional<std::uint32_t> new_cap;
  std::optional<std::uint64_t> remember_pixels;
};

void EncoderLoad::record(const EncoderSettings& settings, bool hevc, std::uint32_t full_height, std::uint64_t seq,
                         Duration encode_time) {
  Action act;
  {
    std::lock_guard lock(shared_->lock);
    const std::uint32_t fps_target = targets_.fps_target.load();
    // Must come before close_window, which dereferences the start and first_seq set here.
    const Instant now = count(LoadKey{targets_.height_target.load(), fps_target, full_height}, seq, encode_time);
    const auto window = close_window(now);
    if (!window || !decides(*window, now)) return;
    act = decide(*window, settings, full_height, fps_target, now);
  }
  // Outside the lock, since this may write a file and calls restart_capture.
  apply(act, hevc);
}

Instant EncoderLoad::count(const LoadKey& key, std::uint64_t seq, Duration encode_time) {
  // The key holds the height target but not the cap, so a step survives the change of cap it
  // causes and can be judged afterwards. A new target makes the old comparison meaningless; the
  // hold and the back-off count stay.
  if (shared_->key != key) {
    shared_->key = key;
    shared_->step.reset();
  }
  // Checked apart from the shared key: a new EncoderLoad starts with an empty window while the
  // shared step may still be pending.
  if (w_.key != key) {
    w_ = Window{};
    w_.key = key;
  }
  const Instant now = clock_.now();
  if (!w_.start) w_.start = now;
  if (!w_.first_seq) w_.first_seq = seq;
  if (seq != w_.last_seq) {
    w_.last_seq = seq;
    ++w_.count;
    w_.samples.push_back(std::chrono::duration<double>(encode_time).count() * 1000.0);
  }
  return now;
}

std::optional<EncoderLoad::Measured> EncoderLoad::close_window(Instant now) {
  const double t = std::chrono::duration<double>(now - *w_.start).count();
  if (t < kWindowSeconds) return std::nullopt;
  // Seq 100 to 220 over 2 s gives 60 captured per second; if 91 of those pictures were recorded,
  // (91 − 1) / 2 gives 45 encoded. One is taken off because n pictures span n − 1 intervals.
  const double captured = static_cast<double>(w_.last_seq) - static_cast<double>(*w_.first_seq);
  Measured m;
  m.capture_fps = std::max(captured, 0.0) / t;
  m.encoded_fps = (static_cast<double>(std::max<std::uint32_t>(w_.count, 1)) - 1) / t;
  m.p90_ms = p90(std::move(w_.samples));
  w_.start = now;
  // The last picture also opens the next window, hence a count of 1 without a sample: its encode
  // time has already been used.
  w_.first_seq = w_.last_seq;
  w_.count = 1;
  w_.samples.clear();
  return m;
}

bool EncoderLoad::decides(const Measured& m, Instant now) {
  // Returns without touching the streaks, so such a window neither extends nor breaks a row of
  // slow or roomy ones.
  if (m.capture_fps < kMinCaptureFps) return false;
  // During a hold the streaks go back to zero, so a step after it needs fresh evidence.
  if (shared_->hold_until && now < *shared_->hold_until) {
    w_.slow_windows = 0;
    w_.room_windows = 0;
    return false;
  }
  shared_->hold_until.reset();
  return true;
}

EncoderLoad::Action EncoderLoad::decide(const Measured& m, const EncoderSettings& settings, std::uint32_t full_height,
                                        std::uint32_t fps_target, Instant now) {
  Pace pace;
  // A slow source is not blamed on the encoder: 48 captured per second against a target of 60
  // gives an expected 48 and a budget of 20.8 ms.
  pace.expected = std::min(m.capture_fps, static_cast<double>(std::max<std::uint32_t>(fps_target, 1)));
  pace.budget = 1000.0 / std::max(pace.expected, 1.0);
  const bool overloaded =
      m.encoded_fps < pace.expected * kBehindFpsShare && m.p90_ms > pace.budget * kBusyBudgetShare;
  if (overloaded) {
    w_.room_windows = 0;
    const auto& step = shared_->step;
    const std::uint32_t h = settings.height;
    // Backs off only from a step down whose new height is now in use. With 25 ms before the step
    // the limit is 25 × 0.85 = 21.25 ms, so 22 ms means the smaller picture did not help, while 20
    // ms may lead to a further step down.
    if (step && h == step->to_height && step->to_height < step->from_height &&
        m.p90_ms > step->p90_ms * kNoBetterShare)
      return back_off(m, h, full_height, now);
    return step_down(m, pace, settings);
  }
  w_.slow_windows = 0;
  return step_up(m, pace, settings, full_height);
}

EncoderLoad::Action EncoderLoad::back_off(const Measured& m, std::uint32_t h, std::uint32_t full_height,
                                          Instant now) {
  Action act;
  const std::uint32_t n = shared_->backoff_count;
  // Holds run 60, 120, 240, 480, then 600 s; the test also keeps the shift small however far the
  // count grows.
  const std::int64_t hold_s = n < kHoldDoublings ? kFirstHoldSeconds << n : kLongestHoldSeconds;
  shared_->hold_until = now + std::chrono::seconds(hold_s);
  ++shared_->backoff_count;
  const LoadStep old = *shared_->step;
  shared_->step.reset();
  w_.slow_windows = 0;
  // Goes back to the height before the step, lifting the cap when that was the full height.
  const std::uint32_t cap = old.from_height < full_height ? old.from_height : 0;
  act.new_cap = cap;
  act.warning = fmt::format(
      "the encoder is slow at any size (encode p90 {:.1f} ms before, {:.1f} ms at {} lines): not the picture, "
      "the graphics card is held up (a game, or a GPU priority below realtime); streaming {} again",
      old.p90_ms, m.p90_ms, h, cap == 0 ? std::string("at full size") : fmt::format("{} lines high", cap));
  return act;
}

EncoderLoad::Action EncoderLoad::step_down(const Measured& m, const Pace& pace, const EncoderSettings& settings) {
  Action act;
  const std::uint32_t h = settings.height;
  ++w_.slow_windows;
  if (h <= kMinHeight || w_.slow_windows < kSlowWindowsBeforeStep) return act;
  w_.slow_windows = 0;
  // Pixels go with the square of the height, hence the root. At 1440 lines, 60 fps and a p90 of 25
  // ms: sqrt(16.67 × 0.75 / 25) ≈ 0.707, so 1018 lines.
  const double scale =
      std::clamp(std::sqrt(pace.budget * kStepDownBudgetShare / std::max(m.p90_ms, 0.1)), kSmallestStep, kLargestStep);
  std::uint32_t n = truncate_u32(static_cast<double>(h) * scale);
  if (n <= kMinHeight) n = kMinHeight;
  n = even_down(n);
  if (n >= h) return act;
  shared_->step = LoadStep{m.p90_ms, h, n};
  shared_->quick_probe = false;
  act.new_cap = n;
  act.info = fmt::format(
      "the encoder cannot keep up with {}x{} ({:.0f} of {:.0f} fps, encode p90 {:.1f} ms for {:.1f} ms a "
      "picture): streaming {} lines high",
      settings.width, settings.height, m.encoded_fps, pace.expected, m.p90_ms, pace.budget, n);
  return act;
}

EncoderLoad::Action EncoderLoad::step_up(const Measured& m, const Pace& pace, const EncoderSettings& settings,
                                         std::uint32_t full_height) {
  Action act;
  const std::uint32_t h = settings.height;
  const double p = m.p90_ms;
  // A step up also leaves its target in to_height, so it is confirmed here too and the larger size
  // replaces the remembered one.
  if (shared_->step && h == shared_->step->to_height) {
    // The step down held: the encoder keeps up at this size.
    shared_->step.reset();
    act.remember_pixels = static_cast<std::uint64_t>(settings.width) * h;
    act.info = fmt::format("the encoder keeps up at {} lines (encode p90 {:.1f} ms): remembered for the next session",
                           h, p);
    return act;
  }
  if (h >= full_height) {
    w_.room_windows = 0;
    return act;
  }
  // From 720 lines: 720 / 0.85 = 847.06, floored and made even, gives 846.
  const std::uint32_t up_raw = even_down(truncate_u32(std::floor(static_cast<double>(h) / kStepUpShare)));
  const std::uint32_t up = std::min(up_raw, full_height);
  // A ratio of heights, so it is applied twice to scale the encode time by pixels. From 720 to 846
  // lines it is 1.175, and a p90 of 8 ms is forecast as 11.05 ms, below the 11.67 ms allowed at 60
  // fps.
  const double area = static_cast<double>(up) / std::max<double>(h, 1);
  const bool room = m.encoded_fps >= pace.expected * kRoomFpsShare && p * area * area < pace.budget * kRoomBudgetShare;
  if (!room) {
    w_.room_windows = 0;
    return act;
  }
  ++w_.room_windows;
  if (w_.room_windows < (shared_->quick_probe ? kQuickRoomWindows : kRoomWindowsBeforeStep)) return act;
  w_.room_windows = 0;
  shared_->quick_probe = false;
  shared_->step = LoadStep{p, h, up};
  const std::uint32_t cap = up_raw < full_height ? up : 0;
  act.new_cap = cap;
  act.info = cap == 0 ? fmt::format(
                            "the encoder has room again (encode p90 {:.1f} ms at {} lines): streaming at "
                            "full size",
                            p, h)
                      : fmt::format(
                            "the encoder has room again (encode p90 {:.1f} ms at {} lines): streaming {} "
                            "lines high",
                            p, h, up);
  return act;
}

void EncoderLoad::apply(const Action& act, bool hevc) {
  if (act.warning) QS_WARN(kTarget, "{}", *act.warning);
  if (act.info) QS_INFO(kTarget, "{}", *act.info);
  if (act.remember_pixels) {
    remember_limit(limits_, writer_, hevc, targets_.fps_target.load(), *act.remember_pixels, wall_seconds(clock_));
  }
  if (act.new_cap) {
    // Stored before the restart is asked for, so that the restarted capture can find the new cap.
    targets_.height_cap.store(*act.new_cap);
    if (targets_.restart_capture) targets_.restart_capture();
  }
}

bool remember_limit(const LoadedLimits& limits, const LimitsWriter& writer, bool hevc, std::uint32_t fps,
                    std::uint64_t pixels, std::uint64_t now) {
  if (!limits.limits) return false;
  std::string text;
  {
    std::lock_guard lock(limits.limits->lock);
    auto& list = limits.limits->value.limits;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& l) { return l.hevc == hevc && l.fps == fps; });
    if (it == list.end()) {
      list.push_back(local::Limit{hevc, fps, pixels, now});
    } else if (it->pixels != pixels) {
      it->pixels = pixels;
      it->recorded = now;
    } else if (now >= it->recorded && now - it->recorded >= kRestampSeconds) {
      it->recorded = now;
    } else {
      return false;
    }
    limits.limits->value.version = local::kLimitsVersion;
    text = local::limits_text(limits.limits->value);
  }
  if (limits.path && writer) {
    if (auto r = writer(*limits.path, text); !r) {
      QS_DEBUG(kTarget, "could not save the encoder's limits: {}", r.error().to_string());
    }
  }
  // Also reached when the write failed: the store in memory has changed and still serves this
  // process.
  return true;
}

std::optional<std::uint32_t> starting_height(const LoadedLimits& limits, std::uint32_t w, std::uint32_t h, bool hevc,
                                             std::uint32_t fps, std::optional<std::uint64_t> now) {
  if (!limits.limits) return std::nullopt;
  std::uint32_t result = 0;
  {
    std::lock_guard lock(limits.limits->lock);
    const auto& list = limits.limits->value.limits;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& l) { return l.hevc == hevc && l.fps == fps; });
    if (it == list.end()) return std::nullopt;
    // Without a time the age is not checked, and a stamp later than now counts as fresh.
    if (now && *now >= it->recorded && *now - it->recorded >= kForgetSeconds) return std::nullopt;
    if (h <= kMinHeight) return std::nullopt;
    const double area = static_cast<double>(w) * h;
    // Also returns for a zero width, before the division by area below.
    if (static_cast<double>(it->pixels) * kStartMargin >= area) return std::nullopt;
    // With 1,500,000 pixels remembered and 2560x1440 planned, the root of 1,500,000 / 3,686,400 is
    // about 0.638; times 1440 that is 918.6, rounded to 919 and made even, 918 lines.
    std::uint32_t n = round_saturating<std::uint32_t>(h * std::sqrt(static_cast<double>(it->pixels) / area));
    if (n <= kMinHeight) n = kMinHeight;
    n = even_down(n);
    if (n >= h) return std::nullopt;
    result = n;
  }
  QS_INFO(kTarget, "the encoder fell behind on pictures this large before: starting {}x{} at {} lines", w, h, result);
  return result;
}

}  // namespace qs::host::encode
