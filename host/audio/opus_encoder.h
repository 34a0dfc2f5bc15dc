// The Opus encoder of the host's sound: libopus at 48 kHz, stereo, restricted
// low delay, 128 kbit/s with 5 % expected loss, cutting any amount of
// interleaved i16 PCM into 10 ms packets (480 frames each); samples short of
// a whole packet wait for the next call.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

struct OpusEncoder;  // libopus

namespace qs::host::audio {

inline constexpr std::uint32_t kPacketFrames = 480;  // 10 ms at 48 kHz
inline constexpr Duration kPacketDuration = std::chrono::milliseconds(10);

struct OpusPacket {
  std::vector<std::uint8_t> data;  // exactly what libopus returned; may be empty
  Duration duration = kPacketDuration;
};

class OpusEncoder {
 public:
  // Creates the encoder and applies the bitrate and expected loss; an error
  // names the failing call and carries libopus's code.
  static Result<OpusEncoder> create();
  OpusEncoder(OpusEncoder&& o) noexcept;
  OpusEncoder& operator=(OpusEncoder&& o) noexcept;
  ~OpusEncoder();

  // Appends the samples and encodes every whole 10 ms packet into `out`. On
  // an error nothing of the failing packet is consumed (packets made before
  // it stay in `out`).
  Result<void> encode(std::span<const std::int16_t> samples, std::vector<OpusPacket>& out);
  // Drops pending samples and resets the codec state.
  Result<void> reset();

  std::size_t pending_samples() const { return pending_.size(); }

 private:
  explicit OpusEncoder(::OpusEncoder* enc) : enc_(enc) { pending_.reserve(3840); }
  std::vector<std::int16_t> pending_;
  std::array<std::uint8_t, 4000> output_{};
  ::OpusEncoder* enc_ = nullptr;
};

}  // namespace qs::host::audio
