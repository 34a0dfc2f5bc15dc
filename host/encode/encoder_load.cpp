#include "host/encode/encoder_load.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/numbers.h"
#include "protocol/json/wire.h"

namespace qs::encoder_load {
namespace {

constexpr std::string_view kTarget = "quillstone_host::encoder_load";

std::uint32_t even_down(std::uint32_t v) { return v & ~1u; }

std::uint32_t truncate_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(v);
}

// What a decision asks for once the lock is released.
struct Action {
  std::optional<std::string> info;
  std::optional<std::string> warning;
  std::optional<std::uint32_t> new_cap;
  std::optional<std::uint64_t> remember_pixels;
};

}  // namespace

LoadedLimits load_limits() {
  auto stored = read_stored_limits();
  LoadedLimits out;
  out.limits = std::make_shared<SharedLimits>();
  out.path = std::move(stored.path);
  out.limits->value.limits = std::move(stored.limits);
  return out;
}

LoadedLimits shared_limits() {
  static const LoadedLimits loaded = load_limits();
  return loaded;
}

std::uint64_t unix_seconds(WallTime t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

double p90(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const std::size_t i = round_saturating<std::size_t>((static_cast<double>(samples.size()) - 1) * 0.9);
  return samples[std::min(i, samples.size() - 1)];
}

EncoderLoad::EncoderLoad(std::shared_ptr<LoadShared> shared, LoadTargets& targets, LoadedLimits limits,
                         LimitsWriter writer, Clock& clock)
    : shared_(std::move(shared)), targets_(targets), limits_(std::move(limits)), writer_(std::move(writer)),
      clock_(clock) {}

void EncoderLoad::record(const encode::EncoderSettings& settings, bool hevc, std::uint32_t full_height,
                         std::uint64_t seq, Duration encode_time) {
  Action act;
  {
    std::lock_guard lock(shared_->lock);
    const std::uint32_t fps_target = targets_.fps_target.load();
    const LoadKey key{targets_.height_target.load(), fps_target, full_height};
    if (shared_->key != key) {
      shared_->key = key;
      shared_->step.reset();
    }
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
    const double t = std::chrono::duration<double>(now - *w_.start).count();
    if (t < 2.0) return;

    const double captured = static_cast<double>(w_.last_seq) - static_cast<double>(*w_.first_seq);
    const double capture_fps = std::max(captured, 0.0) / t;
    const double encoded_fps = (static_cast<double>(std::max<std::uint32_t>(w_.count, 1)) - 1) / t;
    const double p = p90(std::move(w_.samples));
    w_.start = now;
    w_.first_seq = w_.last_seq;
    w_.count = 1;
    w_.samples.clear();

    if (capture_fps < 20) return;
    if (shared_->hold_until && now < *shared_->hold_until) {
      w_.slow_windows = 0;
      w_.room_windows = 0;
      return;
    }
    shared_->hold_until.reset();

    const double expected = std::min(capture_fps, static_cast<double>(std::max<std::uint32_t>(fps_target, 1)));
    const double budget = 1000.0 / std::max(expected, 1.0);
    const std::uint32_t h = settings.height;
    const bool overloaded = encoded_fps < expected * 0.9 && p > budget * 0.85;

    if (overloaded) {
      w_.room_windows = 0;
      const auto& step = shared_->step;
      if (step && h == step->to_height && step->to_height < step->from_height && p > step->p90_ms * 0.85) {
        const std::uint32_t n = shared_->backoff_count;
        const std::int64_t hold_s = n < 4 ? 60LL << n : 600;
        shared_->hold_until = now + std::chrono::seconds(hold_s);
        ++shared_->backoff_count;
        const LoadStep old = *step;
        shared_->step.reset();
        w_.slow_windows = 0;
        const std::uint32_t cap = old.from_height < full_height ? old.from_height : 0;
        act.new_cap = cap;
        act.warning = fmt::format(
            "the encoder is slow at any size (encode p90 {:.1f} ms before, {:.1f} ms at {} lines): not the picture, "
            "the graphics card is held up (a game, or a GPU priority below realtime); streaming {} again",
            old.p90_ms, p, h, cap == 0 ? std::string("at full size") : fmt::format("{} lines high", cap));
      } else {
        ++w_.slow_windows;
        if (h > 720 && w_.slow_windows >= 2) {
          w_.slow_windows = 0;
          const double scale = std::clamp(std::sqrt(budget * 0.75 / std::max(p, 0.1)), 0.6, 0.9);
          std::uint32_t n = truncate_u32(static_cast<double>(h) * scale);
          if (n < 721) n = 720;
          n = even_down(n);
          if (n < h) {
            shared_->step = LoadStep{p, h, n};
            shared_->quick_probe = false;
            act.new_cap = n;
            act.info = fmt::format(
                "the encoder cannot keep up with {}x{} ({:.0f} of {:.0f} fps, encode p90 {:.1f} ms for {:.1f} ms a "
                "picture): streaming {} lines high",
                settings.width, settings.height, encoded_fps, expected, p, budget, n);
          }
        }
      }
    } else {
      w_.slow_windows = 0;
      if (shared_->step && h == shared_->step->to_height) {
        shared_->step.reset();
        act.remember_pixels = static_cast<std::uint64_t>(settings.width) * h;
        act.info = fmt::format("the encoder keeps up at {} lines (encode p90 {:.1f} ms): remembered for the next session",
                               h, p);
      } else if (h < full_height) {
        const std::uint32_t up_raw = even_down(truncate_u32(std::floor(static_cast<double>(h) / 0.85)));
        const std::uint32_t up = std::min(up_raw, full_height);
        const double area = static_cast<double>(up) / std::max<double>(h, 1);
        const bool room = encoded_fps >= expected * 0.95 && p * area * area < budget * 0.7;
        if (room) {
          ++w_.room_windows;
          if (w_.room_windows >= (shared_->quick_probe ? 2u : 15u)) {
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
          }
        } else {
          w_.room_windows = 0;
        }
      } else {
        w_.room_windows = 0;
      }
    }
  }
  if (act.warning) QS_WARN(kTarget, "{}", *act.warning);
  if (act.info) QS_INFO(kTarget, "{}", *act.info);
  if (act.remember_pixels) {
    remember_limit(limits_, writer_, hevc, targets_.fps_target.load(), *act.remember_pixels,
                   unix_seconds(clock_.wall_now()));
  }
  if (act.new_cap) {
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
      list.push_back(encoder::Limit{hevc, fps, pixels, now});
    } else if (it->pixels != pixels) {
      it->pixels = pixels;
      it->recorded = now;
    } else if (now >= it->recorded && now - it->recorded >= 86'401) {
      it->recorded = now;
    } else {
      return false;
    }
    limits.limits->value.version = kLimitsVersion;
    text = limits_text(limits.limits->value);
  }
  if (limits.path && writer) {
    if (auto r = writer(*limits.path, text); !r) {
      QS_DEBUG(kTarget, "could not save the encoder's limits: {}", r.error().to_string());
    }
  }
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
    if (now && *now >= it->recorded && *now - it->recorded >= 1'209'601) return std::nullopt;
    if (h <= 720) return std::nullopt;
    const double area = static_cast<double>(w) * h;
    if (static_cast<double>(it->pixels) * 1.1 >= area) return std::nullopt;
    std::uint32_t n = round_saturating<std::uint32_t>(h * std::sqrt(static_cast<double>(it->pixels) / area));
    if (n < 721) n = 720;
    n = even_down(n);
    if (n >= h) return std::nullopt;
    result = n;
  }
  QS_INFO(kTarget, "the encoder fell behind on pictures this large before: starting {}x{} at {} lines", w, h, result);
  return result;
}

}  // namespace qs::encoder_load
