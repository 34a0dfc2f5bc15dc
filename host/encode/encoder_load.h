// Encoder load: watches how long encoding takes and how many pictures get
// through, lowers the capture height step by step when the encoder falls
// behind (never below 720 lines), raises it when there is room, backs off
// when a smaller picture does not help, and remembers per codec and frame
// rate the size at which the encoder kept up, so that later sessions start
// there (see limits.h for the file).
//
// `EncoderLoad::record` runs on the encoder thread once per encoded picture;
// `starting_height` before a capture starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "host/encode/encoder.h"
#include "host/encode/limits.h"

namespace qs::host::encode {

struct LoadKey {
  std::uint32_t height_target = 0;
  std::uint32_t fps_target = 0;
  std::uint32_t full_height = 0;
  friend bool operator==(const LoadKey&, const LoadKey&) = default;
};

struct LoadStep {
  double p90_ms = 0;
  std::uint32_t from_height = 0;
  std::uint32_t to_height = 0;
};

// Per session, surviving encoder-thread restarts.
struct LoadShared {
  std::mutex lock;
  std::optional<LoadKey> key;
  std::optional<LoadStep> step;
  std::optional<Instant> hold_until;
  std::uint32_t backoff_count = 0;
  bool quick_probe = false;
};

// The session's media values this logic reads and writes.
struct LoadTargets {
  std::atomic<std::uint32_t> fps_target{60};
  std::atomic<std::uint32_t> height_target{0};
  std::atomic<std::uint32_t> height_cap{0};  // 0 = no cap
  std::function<void()> restart_capture;     // the one-shot wake-up of the media task
};

// The 90th percentile as the window takes it: sorted ascending, the element
// at round((n − 1) × 0.9); 0 without samples.
double p90(std::vector<double> samples);

class EncoderLoad {
 public:
  EncoderLoad(std::shared_ptr<LoadShared> shared, LoadTargets& targets, LoadedLimits limits, LimitsWriter writer,
              Clock& clock);

  void record(const EncoderSettings& settings, bool hevc, std::uint32_t full_height, std::uint64_t seq,
              Duration encode_time);

 private:
  struct Action;
  // One closed window: pictures captured and encoded per second, and the
  // 90th percentile of the encode times in milliseconds.
  struct Measured {
    double capture_fps = 0;
    double encoded_fps = 0;
    double p90_ms = 0;
  };
  // The pace a window is judged by: the expected pictures per second and the
  // milliseconds each may take.
  struct Pace {
    double expected = 0;
    double budget = 0;
  };

  // The steps of `record`: count the picture in the window (a new key starts
  // afresh), close the window when it is due, see whether it may decide,
  // decide (back off, step down, or step up), then act outside the lock.
  Instant count(const LoadKey& key, std::uint64_t seq, Duration encode_time);
  std::optional<Measured> close_window(Instant now);
  bool decides(const Measured& m, Instant now);
  Action decide(const Measured& m, const EncoderSettings& settings, std::uint32_t full_height,
                std::uint32_t fps_target, Instant now);
  Action back_off(const Measured& m, std::uint32_t h, std::uint32_t full_height, Instant now);
  Action step_down(const Measured& m, const Pace& pace, const EncoderSettings& settings);
  Action step_up(const Measured& m, const Pace& pace, const EncoderSettings& settings, std::uint32_t full_height);
  void apply(const Action& act, bool hevc);

  struct Window {
    std::optional<LoadKey> key;
    std::optional<std::uint64_t> first_seq;
    std::uint64_t last_seq = 0;
    std::uint32_t count = 0;
    std::vector<double> samples;
    std::optional<Instant> start;
    std::uint32_t slow_windows = 0;
    std::uint32_t room_windows = 0;
  };

  std::shared_ptr<LoadShared> shared_;
  LoadTargets& targets_;
  LoadedLimits limits_;
  LimitsWriter writer_;
  Clock& clock_;
  Window w_;
};

// Remembers a limit in the store and writes the file when it changed (and a
// path is known). True when the store changed.
bool remember_limit(const LoadedLimits& limits, const LimitsWriter& writer, bool hevc, std::uint32_t fps,
                    std::uint64_t pixels, std::uint64_t now_secs);

// A lower starting height for a planned capture (w, h), or none; logs the
// choice.
std::optional<std::uint32_t> starting_height(const LoadedLimits& limits, std::uint32_t w, std::uint32_t h, bool hevc,
                                             std::uint32_t fps, std::optional<std::uint64_t> now_secs);

}  // namespace qs::host::encode
