// The session's audio sender: takes blocks from the audio queue, keeps the
// RTP clock in step with the capture clock across gaps, encodes 10 ms Opus
// packets, packetizes them and hands them to the audio track one per 10 ms.
//
// Segments: a block continues the current segment when its first frame is
// the one expected and it is at most 100 ms late; otherwise (first block,
// frames lost to trimming or staleness, a longer delay) a new segment starts:
// the encoder is reset, pacing restarts, and before the segment's first
// packet the RTP timestamp skips forward to the segment's capture instant:
//
//   ticks target = (anchor − ticks_origin) × 48000 / 10^9   (never backwards)
//
// Pacing: each packet gets a slot 10 ms after the previous one; a sender
// less than 10 ms late sends at once and keeps the schedule, one 10 ms or more
// late restarts the schedule from now (no burst).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/result.h"
#include "host/audio/capture.h"
#include "transport/rtp/packet.h"
#include "transport/rtp/payload.h"

namespace qs::host::audio {

// The session's audio track as the sender uses it: RTP write.
class AudioTrack {
 public:
  virtual ~AudioTrack() = default;
  virtual Result<void> write_rtp(const rtp::Packet& packet) = 0;
};

// The Opus packetizer record, shared with the media task under its mutex.
struct AudioRtp {
  explicit AudioRtp(rtp::Packetizer p) : packetizer(std::move(p)) {}
  std::mutex mu;
  rtp::Packetizer packetizer;
  std::uint64_t ticks = 0;                 // timestamp ticks given so far (packetize and skip)
  std::optional<Instant> ticks_origin;     // capture instant of tick 0, set once
};

// The Opus packetizer as a session sets it up: payload size 1200, clock
// rate 48000, a random first sequence number.
std::shared_ptr<AudioRtp> make_audio_rtp(std::uint8_t payload_type, std::uint32_t ssrc);

// The environment switches of the sender (each exactly "1").
struct SenderSwitches {
  bool timing = false;       // QUILLSTONE_AUDIO_TIMING
  bool fresh_start = false;  // QUILLSTONE_AUDIO_FRESH_START
};
SenderSwitches sender_switches();

struct AudioSenderInputs {
  AudioCapture capture;  // the producer's guard and the queue's consumer side
  std::shared_ptr<AudioTrack> track;
  std::shared_ptr<AudioRtp> rtp;
  std::shared_ptr<std::atomic<bool>> stop;
  Clock* clock = nullptr;  // the real clock when null
  SenderSwitches switches;
};

}  // namespace qs::host::audio

namespace qs::host::audio {

// The task; ends when the queue closes, `stop` is seen, or the encoder cannot
// be created or reset. Releases, in order: the timing probe (its report), the
// encoder, `stop`, the queue's consumer side, the packetizer record, the
// track, and last the capture guard (which stops the capture).
boost::asio::awaitable<void> run_audio_sender(AudioSenderInputs inputs);

}  // namespace qs::host::audio
