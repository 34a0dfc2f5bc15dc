// Helpers of the playback tests: Opus packets of a tone made with libopus,
// a recording stand-in for the shell, and tone measurements.
#pragma once

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "viewer/media/audio.h"

namespace qs::viewer::audio_test {

// Interleaved stereo sine samples at `rate`, both channels alike.
inline std::vector<float> sine(double frequency, double rate, std::size_t frames, float level = 0.5f,
                               std::size_t first_frame = 0) {
  std::vector<float> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(first_frame + i) / rate;
    out[2 * i] = out[2 * i + 1] = static_cast<float>(level * std::sin(phase));
  }
  return out;
}

// 10 ms Opus packets of a 440 Hz tone, with in-band redundancy.
inline std::vector<std::vector<std::uint8_t>> tone_packets(std::size_t count, double frequency = 440.0) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(30));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(96000));
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t p = 0; p < count; ++p) {
    const auto pcm = sine(frequency, 48000, 480, 0.5f, p * 480);
    std::vector<std::uint8_t> data(1500);
    const int n = opus_encode_float(enc, pcm.data(), 480, data.data(), static_cast<opus_int32>(data.size()));
    data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    packets.push_back(std::move(data));
  }
  opus_encoder_destroy(enc);
  return packets;
}

// The shell's audio reports, recorded.
class RecordingReports final : public audio::Reports {
 public:
  void audio_result(std::optional<std::string> message) override {
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(message));
  }
  std::vector<std::optional<std::string>> results() const {
    std::lock_guard lock(mutex_);
    return results_;
  }
  std::size_t count(const std::optional<std::string>& message) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : results_) n += r == message ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<std::string>> results_;
};

// The strongest frequency of the left channel among whole hertz in
// [low, high] (a direct DFT by Goertzel's recurrence), with its amplitude.
struct Peak {
  double frequency = 0;
  double amplitude = 0;
};

inline Peak spectral_peak(std::span<const float> interleaved, double rate, int low, int high) {
  const std::size_t frames = interleaved.size() / 2;
  Peak best;
  for (int f = low; f <= high; ++f) {
    const double w = 2 * std::numbers::pi * f / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      const double s0 = interleaved[2 * i] + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    const double amplitude = 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(frames);
    if (amplitude > best.amplitude) best = {static_cast<double>(f), amplitude};
  }
  return best;
}

// The pitch of the left channel of interleaved 16-bit samples from the
// median period between its rising zero crossings (0 with fewer than
// `min_periods` periods): on a loaded machine a played queue runs dry or is
// trimmed now and then, and each such cut spoils one period, not the measure
// (a spectrum over the whole stretch would read the inserted silences as a
// lower pitch).
inline double median_pitch(std::span<const std::int16_t> interleaved, double rate, std::size_t min_periods = 200) {
  std::vector<double> periods;
  double last_crossing = -1;
  for (std::size_t i = 2; i < interleaved.size(); i += 2) {
    const double before = interleaved[i - 2], after = interleaved[i];
    if (before < 0 && after >= 0) {
      const double at = static_cast<double>(i / 2 - 1) + (-before / (after - before));
      if (last_crossing >= 0) periods.push_back(at - last_crossing);
      last_crossing = at;
    }
  }
  if (periods.size() < min_periods) return 0;
  std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
  return rate / periods[periods.size() / 2];
}

}  // namespace qs::viewer::audio_test
