/*
 * Two coroutine loops move received packets to the sink, with the bookkeeping kept in plain
 * classes that do no I/O. For video, one pump feeds track packets and another feeds 5 ms ticks
 * into a single bounded queue, and one loop drains it. After each event that loop hands over
 * finished frames, decides on a keyframe request and, about once a second, closes the statistics
 * period. Since only this loop touches the receiver, its state needs no lock. Audio has no queue:
 * each packet is ordered and passed on directly.
 */
#include "viewer/session/media_tasks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "base/channel.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/task_handle.h"
#include "base/truncate.h"
#include "viewer/session/sources.h"

namespace qs::viewer::session {

namespace {

constexpr std::string_view kTarget = "quillstone_client::session";
constexpr double kVideoClockPerMs = 90;
constexpr double kJitterGain = 0.0625;
constexpr Duration kTickPeriod = std::chrono::milliseconds(5);
constexpr double kMaxWaitMs = 300;

double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Zero in the shared cell means no measurement yet; 123 gives 12.3 ms.
std::optional<double> rtt_ms(std::uint32_t rtt_tenths) {
  if (rtt_tenths == 0) return std::nullopt;
  return rtt_tenths / 10.0;
}

}  // namespace

Result<void> PeerTrack::write_rtcp(rtp::rtcp::Compound packets) {
  // The weak reference is held strongly only for this call, so a track does not keep its
  // connection alive.
  auto connection = connection_.lock();
  if (!connection) return fail("the peer connection is gone");
  return connection->write_rtcp(std::move(packets));
}

VideoReceiver::VideoReceiver(bool hevc, Instant start) : hevc_(hevc), second_start_(start) {}

std::vector<Frame> VideoReceiver::on_packet(const rtp::Packet& packet, Instant now) {
  const rtp::Header& h = packet.header;
  // The first packet fixes the SSRC that later keyframe requests name.
  if (!media_ssrc_) media_ssrc_ = h.ssrc;
  bytes_ += packet.payload.size();
  if (last_arrival_) {
    // The signed 32-bit difference survives timestamp wraparound and goes negative for a reordered
    // packet.
    const auto rtp_step = static_cast<std::int32_t>(h.timestamp - last_timestamp_);
    // Arrival spacing minus media spacing. Packets 20 ms apart with a step of 1500 ticks (16.67
    // ms) give d = 3.33, which moves the estimate a sixteenth of the way towards it.
    const double d = ms(now - *last_arrival_) + rtp_step / -kVideoClockPerMs;
    jitter_ms_ += (std::fabs(d) - jitter_ms_) * kJitterGain;
  }
  last_timestamp_ = h.timestamp;
  last_arrival_ = now;
  const Codec codec = hevc_ && h.payload_type == kH265PayloadType ? Codec::H265 : Codec::H264;
  auto frames = assembler_.push(h.sequence_number, h.timestamp, h.marker, SharedBytes::copy_of(packet.payload), codec,
                                now);
  count(frames);
  return frames;
}

std::vector<Frame> VideoReceiver::on_tick(Instant now) {
  auto frames = assembler_.release(now);
  count(frames);
  return frames;
}

void VideoReceiver::count(const std::vector<Frame>& frames) {
  for (const auto& f : frames) {
    ++frames_;
    // Keeps the last frame's codec, so a second without frames still reports one.
    codec_ = f.codec;
  }
}

Duration VideoReceiver::request_interval(std::uint32_t rtt_tenths, std::uint32_t requests) {
  // In tenths of a millisecond, in 64 bits: 2 × RTT + 150 ms, at least 250 ms.
  const std::uint64_t base = std::max<std::uint64_t>(2 * std::uint64_t{rtt_tenths} + 1500, 2500);
  // The first two intervals are equal, then they double up to a cap. At 40 ms RTT (400 tenths) the
  // base is 2300, raised to 2500, so the waits are 250, 250, 500 and then 1000 ms.
  const std::uint32_t k = requests == 0 ? 0 : std::min<std::uint32_t>(requests - 1, 2);
  return std::chrono::microseconds((base << k) * 100);
}

std::optional<std::uint32_t> VideoReceiver::keyframe_request(bool wanted, std::uint32_t rtt_tenths, Instant now) {
  if (wanted) {
    // The caller has already cleared its flag, so the wish is stored here to outlast a call that
    // returns without sending.
    assembler_.need_key = true;
  } else if (!assembler_.need_key) {
    // Only the backoff restarts; last_request_ stays, so a new break soon after still waits the
    // base interval.
    requests_ = 0;
    return std::nullopt;
  }
  const Duration interval = request_interval(rtt_tenths, requests_);
  if (last_request_ && now - *last_request_ < interval) return std::nullopt;
  // Checked before the state changes, so a request with no known SSRC does not use up an interval.
  if (!media_ssrc_) return std::nullopt;
  last_request_ = now;
  ++requests_;
  return media_ssrc_;
}

std::optional<VideoSecond> VideoReceiver::second(Instant now, std::uint32_t rtt_tenths,
                                                 std::uint32_t host_frame_age_tenths, std::uint64_t fec_recovered) {
  if (now - second_start_ < std::chrono::seconds(1)) return std::nullopt;
  const double elapsed = ms(now - second_start_) / 1000;
  VideoSecond s;
  s.rtt_ms = rtt_ms(rtt_tenths);
  if (s.rtt_ms) {
    // An RTT of 40 ms gives a 100 ms wait; 200 ms would give 340 and is held at 300. With no RTT
    // the previous wait stays in force.
    const double wait = std::min(1.5 * *s.rtt_ms + 40, kMaxWaitMs);
    assembler_.gap_wait = std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(wait));
  }
  if (assembler_.highest) {
    std::optional<std::uint64_t> expected;
    // The first period has no mark to measure from and so gives no loss. Later, a mark of 1000, a
    // highest of 1200 and 190 accepted packets give 1 - 190/200 = 0.05.
    if (assembler_.loss_mark) expected = *assembler_.highest - *assembler_.loss_mark;
    assembler_.loss_mark = assembler_.highest;
    // Mark and count restart together even when too few packets were expected, so both cover the
    // same period. Late packets can push received above expected, hence the clamp at 0.
    const std::uint64_t received = std::exchange(assembler_.accepted, 0);
    if (expected && *expected >= kLossMinimumExpected)
      s.loss = std::clamp(1 - static_cast<double>(received) / static_cast<double>(*expected), 0.0, 1.0);
  }
  // Divides by the real elapsed time, as a period may run past one second: 1,250,000 bytes in 1 s
  // are 10000 kbps.
  s.kbps = trunc_saturating<std::uint32_t>(static_cast<double>(bytes_) * 8 / elapsed / 1000);
  s.fps = round_saturating<std::uint32_t>(frames_ / elapsed);

  VideoStats& v = s.stats;
  v.fps = s.fps;
  v.kbps = s.kbps;
  v.losses = assembler_.gaps;
  v.frames_dropped = assembler_.skipped;
  v.rtt_ms = s.rtt_ms;
  v.jitter_ms = std::round(jitter_ms_);
  // The assembler's totals are cumulative, so differences from the last period give the mean: 300
  // ms over 60 released frames is 5.0 ms. With none released the field is left unset, which also
  // avoids dividing by zero.
  const std::uint64_t released = assembler_.released - prev_frames_;
  if (released > 0)
    v.buffer_ms = std::round((assembler_.assembly_ms - prev_buffer_ms_) / static_cast<double>(released) * 10) / 10;
  if (host_frame_age_tenths != kUnknownCell) v.host_frame_age_ms = host_frame_age_tenths / 10.0;
  v.fec_recovered = fec_recovered;
  v.loss = s.loss;
  v.codec = codec_;

  prev_buffer_ms_ = assembler_.assembly_ms;
  prev_frames_ = assembler_.released;
  second_start_ = now;
  frames_ = 0;
  bytes_ = 0;
  return s;
}

namespace {

struct TrackEnded {};
struct Tick {};
using VideoEvent = std::variant<rtp::Packet, TrackEnded, Tick>;

// The track into a bounded queue: a loop that falls behind holds the track
// back (its own queue then drops the oldest packets) instead of piling up
// packets here.
Task<void> pump_track(std::shared_ptr<MediaTrack> track, Sender<VideoEvent> to) {
  for (;;) {
    auto next = track->next_packet();
    auto packet = co_await std::move(next);
    if (!packet) break;
    auto sending = to.send(VideoEvent(std::move(*packet)));
    if (!co_await std::move(sending)) co_return;
  }
  // The tick pump holds a sender too, so the end of the track would not close the queue; this
  // marker is what stops the loop.
  auto ending = to.send(VideoEvent(TrackEnded{}));
  co_await std::move(ending);
}

// The tick, one waiting at most; skipped while the queue is full.
Task<void> pump_video_ticks(Clock& clock, std::shared_ptr<TickGate> gate, Sender<VideoEvent> to) {
  Instant due = clock.now();
  for (;;) {
    due += kTickPeriod;
    // Ticks missed while running late are dropped, not caught up in a burst: due at 100 with the
    // clock at 112 moves to 117.
    if (const Instant now = clock.now(); due <= now) due = now + kTickPeriod;
    co_await async_sleep_until(clock, due);
    if (!gate->offer()) continue;
    VideoEvent tick(Tick{});
    switch (to.try_send(std::move(tick))) {
      case SendResult::Sent:
        break;
      case SendResult::Full:
        // Undoes the offer. No tick was queued for the loop to take, so the gate would otherwise
        // stay shut for good.
        gate->take();
        break;
      case SendResult::Closed:
        co_return;
    }
  }
}

}  // namespace

Task<void> video_task(std::shared_ptr<MediaTrack> track, std::shared_ptr<Sink> sink, SharedU32 rtt_tenths,
                      SharedU32 host_frame_age_tenths, SharedFlag keyframe_wanted, Adaptation adaptation,
                      Clock& clock) {
  VideoReceiver receiver(adaptation.options.hevc, clock.now());
  MinuteReport minute(clock.now());

  auto [tx, rx] = channel<VideoEvent>(64);
  const auto ex = co_await asio::this_coro::executor;
  auto gate = std::make_shared<TickGate>();
  TaskHandle packets = TaskHandle::spawn(ex, pump_track(track, tx));
  TaskHandle ticks = TaskHandle::spawn(ex, pump_video_ticks(clock, gate, tx));
  // Leaves the pumps as the only senders, so recv can report a closed queue once both are gone.
  tx.reset();

  for (;;) {
    auto next = co_await rx.recv();
    if (!next || std::holds_alternative<TrackEnded>(*next)) break;
    std::vector<Frame> frames;
    if (auto* packet = std::get_if<rtp::Packet>(&*next)) {
      frames = receiver.on_packet(*packet, clock.now());
    } else {
      // Reopens the gate so that the next tick can be queued.
      gate->take();
      frames = receiver.on_tick(clock.now());
    }
    for (auto& f : frames) {
      auto handing = sink->frame_awaited(std::move(f));
      co_await std::move(handing);
    }

    // Runs after ticks as well as packets, so requests and statistics go on while no packets
    // arrive.
    const Instant now = clock.now();
    const bool wanted = keyframe_wanted->exchange(false);
    if (auto ssrc = receiver.keyframe_request(wanted, rtt_tenths->load(), now)) {
      rtp::rtcp::Compound pli{rtp::rtcp::Packet(rtp::rtcp::PictureLossIndication{0, *ssrc})};
      (void)track->write_rtcp(std::move(pli));  // a failed request waits for the next interval
    }
    const std::uint64_t fec = adaptation.fec_recovered->load();
    if (auto s = receiver.second(now, rtt_tenths->load(), host_frame_age_tenths->load(), fec)) {
      adaptation.second(s->loss, s->rtt_ms, s->kbps, s->fps);
      const Assembler& a = receiver.assembler();
      minute.second(now, s->fps, s->kbps, s->loss, s->rtt_ms, MinuteCounters{a.gaps, a.skipped}, fec);
      // Read after the adaptation has run, so the figure shown includes this second's decision.
      s->stats.target_kbps = adaptation.bitrate_cell->load();
      sink->status(status::Stats{s->stats});
    }
  }
  QS_DEBUG(kTarget, "video track ended");
}

std::optional<std::uint16_t> AudioOrder::accept(std::uint16_t seq) {
  // Arithmetic modulo 65536: after 65534, packet 1 gives a gap of 2 (65535 and 0 are missing). A
  // repeat gives 65535, which is -1 when signed and is dropped, as are older packets.
  const std::uint16_t gap = last_seq_ ? static_cast<std::uint16_t>(seq - *last_seq_ - 1) : 0;
  if (static_cast<std::int16_t>(gap) < 0) return std::nullopt;
  last_seq_ = seq;
  return gap < 51 ? gap : 0;
}

Task<void> audio_task(std::shared_ptr<MediaTrack> track, std::shared_ptr<Sink> sink) {
  AudioOrder order;
  for (;;) {
    auto next = track->next_packet();
    auto packet = co_await std::move(next);
    if (!packet) co_return;
    if (auto lost = order.accept(packet->header.sequence_number))
      sink->audio(SharedBytes(std::move(packet->payload)), *lost);
  }
}

}  // namespace qs::viewer::session
