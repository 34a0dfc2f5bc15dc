// Helpers of the audio tests: decoding Opus packets with libopus and
// measuring the frequency of a decoded tone.
#pragma once

#include <opus/opus.h>

#include <cstdint>
#include <span>
#include <vector>

namespace qs::host::audio::tones {

// Decodes 10 ms stereo packets in order into interleaved samples.
inline std::vector<std::int16_t> decode_opus(const std::vector<std::vector<std::uint8_t>>& packets) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  std::vector<std::int16_t> out;
  if (!dec) return out;
  std::vector<std::int16_t> pcm(480 * 2);
  for (const auto& p : packets) {
    const int n = opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 480, 0);
    if (n > 0) out.insert(out.end(), pcm.begin(), pcm.begin() + n * 2);
  }
  opus_decoder_destroy(dec);
  return out;
}

// The frequency of the left channel from its rising zero crossings, after
// skipping `skip_frames` (the codec's start-up).
inline double tone_frequency(std::span<const std::int16_t> interleaved, std::size_t skip_frames = 960) {
  std::size_t rising = 0, first = 0, last = 0;
  const std::size_t frames = interleaved.size() / 2;
  for (std::size_t i = skip_frames + 1; i < frames; ++i) {
    if (interleaved[2 * (i - 1)] < 0 && interleaved[2 * i] >= 0) {
      if (rising == 0) first = i;
      last = i;
      ++rising;
    }
  }
  if (rising < 2) return 0;
  return static_cast<double>(rising - 1) * 48000.0 / static_cast<double>(last - first);
}

// The largest absolute sample of the left channel after `skip_frames`.
inline int left_peak(std::span<const std::int16_t> interleaved, std::size_t skip_frames = 960) {
  int peak = 0;
  for (std::size_t i = skip_frames * 2; i < interleaved.size(); i += 2) {
    const int v = interleaved[i] < 0 ? -interleaved[i] : interleaved[i];
    peak = v > peak ? v : peak;
  }
  return peak;
}

// The interleaved samples from the first to the last frame whose left sample
// reaches `threshold` in size (empty when none does).
inline std::span<const std::int16_t> loud_span(std::span<const std::int16_t> interleaved, int threshold) {
  std::size_t first = interleaved.size(), last = 0;
  for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2) {
    const int v = interleaved[i] < 0 ? -interleaved[i] : interleaved[i];
    if (v < threshold) continue;
    if (first == interleaved.size()) first = i;
    last = i + 2;
  }
  if (first == interleaved.size()) return {};
  return interleaved.subspan(first, last - first);
}

}  // namespace qs::host::audio::tones
