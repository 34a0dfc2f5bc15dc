/*
 * Runs the task that turns captured sound into paced RTP packets. Each block from the queue is
 * checked for continuity, encoded into 10 ms packets, packetized and written to the track one slot
 * at a time. A break in the sound starts a new segment: the encoder is reset and the block's
 * capture instant becomes the anchor by which packetize() moves the RTP clock forward. The tick
 * count and its origin live in the shared AudioRtp under its mutex, so a sender given the same
 * object carries on from them.
 */
#include "host/audio/sender.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/async.h"
#include "base/env.h"
#include "base/log.h"
#include "host/audio/opus_encoder.h"
#include "host/audio/timing.h"

namespace qs::host::audio {
namespace {


}  // namespace

std::shared_ptr<AudioRtp> make_audio_rtp(std::uint8_t payload_type, std::uint32_t ssrc) {
  rtp::PacketizerConfig config;
  config.max_payload_size = 1200;
  config.payload_type = payload_type;
  config.ssrc = ssrc;
  // One RTP tick per frame; the tick arithmetic in packetize() relies on it.
  config.clock_rate = kSampleRate;
  return std::make_shared<AudioRtp>(
      rtp::Packetizer(config, std::make_unique<rtp::OpusPayloader>(), rtp::Sequencer::random()));
}

SenderSwitches sender_switches() {
  return SenderSwitches{env_is_one("QUILLSTONE_AUDIO_TIMING"), env_is_one("QUILLSTONE_AUDIO_FRESH_START")};
}

}  // namespace qs::host::audio

namespace qs::host::audio {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "quillstone_host::session";
constexpr Duration kMinute = 60s;
constexpr Duration kSlot = 10ms;
constexpr Duration kLateLimit = 100ms;

std::int16_t block_peak(const AudioBlock& b) {
  int peak = 0;
  // -32768 has no positive counterpart in 16 bits, so it counts as 32767, which is also the 0 dBFS
  // reference of log_minute().
  for (std::int16_t s : b.samples) peak = std::max(peak, s == std::numeric_limits<std::int16_t>::min() ? 32767 : std::abs(s));
  return static_cast<std::int16_t>(peak);
}

// The one-minute summary window.
struct Window {
  Instant start;
  std::uint64_t frames = 0;
  std::int16_t peak = 0;
  std::uint32_t packets = 0;
};

void log_minute(const Window& w) {
  const double seconds = static_cast<double>(w.frames) / 48000.0;
  const double dbfs = w.peak < 1 ? -std::numeric_limits<double>::infinity()
                                 : 20.0 * std::log10(static_cast<double>(w.peak) / 32767.0);
  QS_INFO(kTarget, "audio, last minute: {:.1f} s captured, {} packets sent, peak {:.1f} dBFS", seconds, w.packets,
          dbfs);
}

// Where the block stands in the segment: continues it, or starts a new one.
struct Continuity {
  std::optional<std::uint64_t> next_frame;
  std::optional<Instant> next_capture_at;

  // True when the block starts a new segment.
  bool take(const AudioBlock& b) {
    bool continues = false;
    // A jump in the frame index means that frames were lost in the queue, which breaks the
    // segment.
    if (next_frame && next_capture_at && *next_frame == b.first_frame) {
      if (b.captured_at < *next_capture_at) {
        continues = true;
      } else {
        const Duration late = b.captured_at - *next_capture_at;
        // Late by less than a second with a sub-second part of at most 100 ms.
        continues = late < 1s && late <= kLateLimit;
      }
    }
    // Within a segment time advances by frame count, not by the measured instants, so jitter does
    // not add up: after a 10 ms block from 0, another captured at 25 ms continues, and the next is
    // expected at 20 ms.
    const Instant base = continues ? *next_capture_at : b.captured_at;
    next_frame = b.first_frame + b.frames();
    next_capture_at = base + audio::frames_duration(b.frames());
    return !continues;
  }
};

// Aligns the RTP clock to a new segment's anchor, then packetizes.
std::vector<rtp::Packet> packetize(AudioRtp& r, std::optional<Instant>& anchor,
                                   const std::vector<OpusPacket>& packets) {
  std::vector<rtp::Packet> out;
  std::lock_guard lock(r.mu);
  // With no whole packet yet, the anchor stays set and is used by the first call that has one.
  if (!packets.empty() && anchor) {
    const Instant a = *anchor;
    anchor.reset();
    if (!r.ticks_origin) r.ticks_origin = a;
    std::uint64_t target = 0;
    if (a >= *r.ticks_origin) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(a - *r.ticks_origin).count();
      target = static_cast<std::uint64_t>(static_cast<unsigned __int128>(ns) * 48000u / 1'000'000'000u);
    }
    // The clock moves forward only. After 48000 ticks, an anchor 1.5 s past the origin gives a
    // target of 72000 and a skip of 24000.
    if (a >= *r.ticks_origin && target > r.ticks) {
      r.packetizer.skip(static_cast<std::uint32_t>(target - r.ticks));
      r.ticks = target;
    } else {
      r.packetizer.skip(0);
    }
  }
  for (const auto& p : packets) {
    auto made = r.packetizer.packetize(p.data, audio::kPacketFrames);
    if (!made) {
      QS_WARN(kTarget, "audio packetization failed: {}", made.error().to_string());
      continue;
    }
    r.ticks += audio::kPacketFrames;
    for (auto& pkt : *made) out.push_back(std::move(pkt));
  }
  return out;
}

}  // namespace

boost::asio::awaitable<void> run_audio_sender(AudioSenderInputs inputs) {
  // Released in reverse order of declaration, also when the task is aborted:
  // probe, encoder, stop, queue, packetizer record, track, capture guard.
  CaptureGuard guard = std::move(inputs.capture.guard);
  std::shared_ptr<AudioTrack> track = std::move(inputs.track);
  std::shared_ptr<AudioRtp> rtp = std::move(inputs.rtp);
  AudioConsumer queue = std::move(inputs.capture.queue);
  std::shared_ptr<std::atomic<bool>> stop = std::move(inputs.stop);
  Clock& clock = inputs.clock ? *inputs.clock : real_clock();

  auto created = audio::OpusEncoder::create();
  if (!created) {
    QS_WARN(kTarget, "Opus encoder init failed: {}", created.error().to_string());
    co_return;
  }
  std::optional<OpusEncoder> encoder(std::move(*created));
  std::optional<AudioTiming> timing;
  if (inputs.switches.timing) timing.emplace();
  // Throws away sound queued before this point; `continuity` starts empty, so the first block
  // begins a segment with or without this.
  if (inputs.switches.fresh_start) queue.queue().discard_queued();

  Window window{clock.now()};
  Continuity continuity;
  std::optional<Instant> anchor;
  std::optional<Instant> next_slot;

  for (;;) {
    // Renewed for each receive, so a timeout means a whole minute without a block.
    const Instant deadline = clock.now() + kMinute;
    Received got = co_await queue.recv(deadline);
    if (got.timed_out) {
      QS_INFO(kTarget, "audio, last minute: nothing captured");
      window.start = clock.now();
      continue;
    }
    // Neither a block nor a timeout: the producing side is closed and nothing fresh is left.
    if (!got.block) break;
    if (stop->load()) break;
    AudioBlock block = std::move(*got.block);
    window.frames += block.frames();
    window.peak = std::max(window.peak, block_peak(block));
    if (clock.now() - window.start >= kMinute) {
      log_minute(window);
      window = Window{clock.now()};
    }

    if (continuity.take(block)) {
      if (timing) timing->segment();
      next_slot.reset();
      // The reset drops samples left from the old segment. Without it the first packet could join
      // sound from both sides of the gap, and the anchor would not match its first sample.
      if (auto reset = encoder->reset(); !reset) {
        QS_WARN(kTarget, "Opus reset failed: {}", reset.error().text());
        break;
      }
      anchor = block.captured_at;
    }

    const Instant encode_start = clock.now();
    if (timing) timing->block(audio::elapsed_ms(block.enqueued_at, encode_start));
    std::vector<OpusPacket> packets;
    if (auto encoded = encoder->encode(block.samples, packets); !encoded) {
      QS_WARN(kTarget, "Opus encode failed: {}", encoded.error().text());
      continue;
    }
    if (timing) timing->encode(audio::elapsed_ms(encode_start, clock.now()));

    std::vector<rtp::Packet> send_list = packetize(*rtp, anchor, packets);
    bool stopped = false;
    for (const auto& packet : send_list) {
      Instant now = clock.now();
      // A packet less than 10 ms behind its slot goes out at once and keeps the rhythm; a later
      // one restarts it. With the slot at 100 ms, sending at 105 leaves the next slot at 110,
      // while sending at 112 moves it to 122.
      const Instant slot = (!next_slot || now >= *next_slot + kSlot) ? now : *next_slot;
      next_slot = slot + kSlot;
      const Instant wait_start = now;
      if (slot > now) co_await sleep_until(clock, slot);
      if (timing) timing->pacing_wait(audio::elapsed_ms(wait_start, clock.now()));
      // Checked again because `stop` may have been set during the wait.
      if (stop->load()) {
        stopped = true;
        break;
      }
      const Instant handoff = clock.now();
      if (auto written = track->write_rtp(packet); !written) {
        QS_DEBUG(kTarget, "audio write_rtp: {}", written.error().text());
      }
      ++window.packets;
      if (timing) {
        const Instant done = clock.now();
        timing->packet(audio::elapsed_ms(handoff, done), audio::elapsed_ms(block.enqueued_at, done));
      }
    }
    if (stopped) break;
  }
  // The same order as an abort.
  timing.reset();
  encoder.reset();
  stop.reset();
  queue.release();
  rtp.reset();
  track.reset();
  guard.release();
}

}  // namespace qs::host::audio
