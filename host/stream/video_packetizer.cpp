/*
 * Turns encoded frames into RTP packets or shards and works out how fast they may leave. On the
 * RTP path `packetize` builds the packets of a frame and `pacing_plan` spreads them out. On the
 * shard path `ShardSender` asks the rate control first and cuts only the frames it lets through.
 * The shard rate is published as `transport_cap_kbps`, which the RTP pacing reads too, so a return
 * to RTP has to lift it through `leave_shard_mode`.
 */
#include "host/stream/video_packetizer.h"

#include <algorithm>
#include <cmath>

#include "base/encoding.h"
#include "host/stream/pipeline_sizing.h"
#include "host/session/shared.h"

namespace qs::host::stream {
namespace {

constexpr std::uint8_t kNoPlayoutDelay[3] = {0, 0, 0};

std::uint64_t saturate_u32(std::uint64_t v) { return std::min<std::uint64_t>(v, cc::kNoCap); }

}  // namespace

VideoRtpPacketizer::VideoRtpPacketizer(VideoRtpParams params, std::uint16_t first_sequence,
                                       std::uint32_t initial_timestamp)
    : params_(params), sequencer_(first_sequence), initial_timestamp_(initial_timestamp) {}

VideoRtpPacketizer VideoRtpPacketizer::with_random_start(VideoRtpParams params) {
  std::uint8_t b[6];
  fill_random_or_abort(b);
  // Bytes 0 and 1 make the sequence number, 2 to 5 the timestamp, high byte first. The casts come
  // before the shifts so that `b[2] << 24` cannot overflow a signed int.
  return VideoRtpPacketizer(params, static_cast<std::uint16_t>(b[0] << 8 | b[1]),
                            std::uint32_t{b[2]} << 24 | std::uint32_t{b[3]} << 16 | std::uint32_t{b[4]} << 8 | b[5]);
}

std::uint32_t VideoRtpPacketizer::timestamp_for(Instant captured_at) {
  if (!base_) base_ = captured_at;
  if (captured_at >= *base_) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(captured_at - *base_).count();
    // Counted from the base rather than summed per frame, so rounding does not build up:
    // 33,333,333 ns gives 2999 ticks. The 128-bit product is needed because 64 bits would overflow
    // after about 57 hours.
    const auto ticks = static_cast<std::uint64_t>(static_cast<unsigned __int128>(ns) * 90000 / 1000000000);
    // A capture older than the newest one, or older than the base, repeats the last timestamp.
    last_ticks_ = std::max(last_ticks_, ticks);
  }
  // The tick count stays 64 bits wide inside; only the result wraps modulo 2^32, as RTP timestamps
  // do.
  return static_cast<std::uint32_t>(initial_timestamp_ + last_ticks_);
}

Result<void> VideoRtpPacketizer::packetize(const VideoFrame& frame, std::vector<rtp::Packet>& out) {
  out.clear();
  if (frame.hevc && !params_.h265_payload_type) return fail("H.265 was not negotiated with this viewer");
  // Cut at every start code, trailing zeros and empty units dropped; the
  // payloaders take the units apart.
  const auto units = rtp::split_annex_b(frame.annex_b);
  auto payloads = frame.hevc ? h265_.payload_nals(kMaxVideoPayload, units) : h264_.payload_nals(kMaxVideoPayload, units);
  if (!payloads) return fail(payloads.error().to_string());
  const std::uint8_t payload_type = frame.hevc ? *params_.h265_payload_type : params_.h264_payload_type;
  out.resize(payloads->size());
  // Numbers are taken from a peeked copy, and the sequencer itself moves only in the last loop,
  // past every failure return. A failed frame therefore leaves no gap for the viewer to take as
  // loss.
  std::uint16_t seq = sequencer_.peek();
  for (std::size_t i = 0; i < out.size(); ++i) {
    rtp::Packet& p = out[i];
    // The marker bit tells the receiver that the frame is complete.
    p.header.marker = i + 1 == out.size();
    p.header.payload_type = payload_type;
    p.header.sequence_number = seq++;
    p.header.ssrc = params_.ssrc;
    p.payload = std::move((*payloads)[i]);
    if (params_.playout_delay_id) {
      if (auto ok = p.header.set_extension(*params_.playout_delay_id, kNoPlayoutDelay); !ok) {
        out.clear();
        return fail(ok.error().to_string());
      }
    }
  }
  // Called only once nothing can fail any more, because it may set the time base and moves the
  // last tick count.
  const std::uint32_t ts = timestamp_for(frame.captured_at);
  for (auto& p : out) {
    p.header.timestamp = ts;
    sequencer_.next();
  }
  return {};
}

std::uint32_t pacing_rate_kbps(const PacingInputs& in) {
  const std::uint64_t fec = 100 + std::uint64_t{in.fec_share};
  const std::uint64_t limit = limit_x100(in.bitrate_target_kbps, in.transport_cap_kbps);
  const std::uint64_t path = path_cap_kbps(in.path_rate_kbps, in.payload_ratio_permille);
  // The inner minimum is the hardware encoder's bitrate from `encoder_bitrate_kbps`, scaled up
  // again by the FEC share. With a share of 10, a limit of 20000 gives 18181 and then 19999 kbps;
  // a path cap of 10000 gives 11000, the FEC coming on top.
  return static_cast<std::uint32_t>(saturate_u32(fec * std::min(path, limit / fec) / 100));
}

Duration PacingPlan::offset_of(std::size_t i) const {
  if (groups == 0) return {};
  // `i / kVideoBurst` is an integer division that gives the burst number. With 40 packets in 3
  // groups, packet 20 waits a third of the span and the last burst starts at two thirds.
  return std::chrono::duration_cast<Duration>(span * static_cast<double>(i / kVideoBurst) /
                                              static_cast<double>(groups));
}

PacingPlan pacing_plan(std::size_t packets, std::size_t frame_bytes, const PacingInputs& in) {
  PacingPlan plan;
  plan.groups = std::max<std::size_t>(1, (packets + kVideoBurst - 1) / kVideoBurst);
  const std::uint32_t rate = pacing_rate_kbps(in);
  // A zero span lets every packet go at once. Returning here also keeps a rate of 0 out of the
  // division below.
  if (packets <= kVideoBurst || rate < 1) return plan;
  const double fps = in.fps_target == 0 ? 1.0 : static_cast<double>(in.fps_target);
  const double seconds =
      std::min(static_cast<double>(frame_bytes) * 8.0 / (static_cast<double>(rate) * 1000.0 * 2.0), 0.75 / fps);
  plan.span = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  return plan;
}

std::uint32_t capture_micros(Instant start, Instant captured) {
  if (captured < start) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(captured - start).count();
  // The count wraps after 2^32 microseconds, about 71.6 minutes.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(us));
}

void ShardRateControl::start(Instant now, std::uint32_t bitrate_target_kbps) {
  rate_ = bitrate_target_kbps;
  floor_ = kFloorKbps;
  // Counts as a change, so the first growth comes a second after the start at the earliest.
  last_change_ = now;
  congested_ = false;
  keyframe_asked_ = false;
}

std::uint64_t ShardRateControl::low_water() const {
  const double bps = static_cast<double>(rate_) * 1000.0 * 0.125;
  // kbit/s become bytes per second, then 20 ms of them: 20000 kbps gives 50,000 bytes. At low
  // rates the fixed minimum takes over, so a few packets do not count as a backlog.
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(bps * 0.02), 49152);
}

std::uint64_t ShardRateControl::high_water() const {
  const double bps = static_cast<double>(rate_) * 1000.0 * 0.125;
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(bps * 0.15), 262144);
}

ShardRateControl::Decision ShardRateControl::on_frame(Instant now, std::uint64_t backlog, bool keyframe,
                                                      std::uint32_t bitrate_target_kbps) {
  Decision d;
  bool changed = false;
  // A target below the floor still runs at the floor.
  const std::uint32_t ceiling = std::max(bitrate_target_kbps, floor_);
  if (rate_ > ceiling) {
    // Following a lowered target leaves `last_change_` alone, so it does not put off the next
    // timed step.
    rate_ = ceiling;
    changed = true;
  }
  // Taken after the clamp above, so the marks belong to the rate now in force.
  const std::uint64_t low = low_water(), high = high_water();
  auto change = [&](std::uint32_t rate) {
    rate_ = rate;
    last_change_ = now;
    changed = true;
  };
  bool drop = false;
  // Congestion starts above the high mark but ends only at the low one, so it does not flip on and
  // off from frame to frame.
  if (congested_ && backlog > low) {
    drop = true;
  } else if (congested_ && !keyframe) {
    // The frames dropped so far may be references for this one, so sending resumes with a
    // keyframe. The flag limits the request to one per congestion.
    drop = true;
    if (!keyframe_asked_) {
      d.want_keyframe = true;
      keyframe_asked_ = true;
    }
  } else {
    if (congested_) congested_ = keyframe_asked_ = false;  // drained, and a keyframe can go
    if (backlog > high) {
      congested_ = true;
      keyframe_asked_ = false;
      // For example 20000 becomes 14000. Even a keyframe is dropped here, and clearing the flag
      // above lets a new one be requested after draining.
      change(std::max(floor_, static_cast<std::uint32_t>(static_cast<double>(rate_) * 0.7)));
      drop = true;
    } else if (backlog <= low) {
      if (rate_ < ceiling && now - last_change_ >= std::chrono::seconds(1)) {
        // 20000 grows to 21850 and 1000 to 1330; the fixed 250 matters most at low rates.
        const auto grown = static_cast<std::uint64_t>(static_cast<double>(rate_) * 1.08) + 250;
        change(static_cast<std::uint32_t>(std::min<std::uint64_t>(ceiling, grown)));
      }
    } else if (now - last_change_ >= std::chrono::milliseconds(200)) {
      change(std::max(floor_, static_cast<std::uint32_t>(static_cast<double>(rate_) * 0.85)));
    }
  }
  d.send = !drop;
  // A dropped frame can carry a new rate too, so the decision has to be applied whether or not the
  // frame is sent.
  if (changed) d.cap_kbps = rate_;
  return d;
}

Result<ShardSender::Output> ShardSender::on_frame(const VideoFrame& frame, Instant now, std::uint64_t backlog,
                                                  std::uint32_t bitrate_target_kbps, std::uint8_t parity_percent) {
  if (!shard_mode_) {
    shard_mode_ = true;
    // Each episode starts afresh from the target, without the rate or congestion of the one
    // before.
    rate_.start(now, bitrate_target_kbps);
  }
  Output out;
  out.decision = rate_.on_frame(now, backlog, frame.keyframe, bitrate_target_kbps);
  if (!out.decision.send) return out;
  const fec::ShardFrame shard_frame{frame.annex_b, frame.keyframe, frame_sequence_,
                                    capture_micros(stream_start_, frame.captured_at), parity_percent};
  out.messages = QS_TRY(cutter_.cut(shard_frame));
  // Advances only for a frame that was cut; dropped and failed frames leave no gap, and the count
  // runs on across episodes.
  ++frame_sequence_;
  return out;
}

bool ShardSender::leave_for_rtp() {
  const bool was = shard_mode_;
  shard_mode_ = false;
  return was;
}

PacingInputs pacing_inputs(const session::MediaControls& media, const cc::PathHandles& path) {
  PacingInputs in;
  in.fec_share = media.fec_share.load();
  in.bitrate_target_kbps = media.bitrate_target_kbps.load();
  in.transport_cap_kbps = media.transport_cap_kbps.load();
  in.path_rate_kbps = path.path_rate_kbps.load();
  in.payload_ratio_permille = path.payload_ratio_permille.load();
  in.fps_target = media.fps_target.load();
  return in;
}

bool leave_shard_mode(ShardSender& shards, session::MediaControls& media) {
  if (!shards.leave_for_rtp()) return false;
  // The cap came from the shard channel's backlog and would otherwise go on limiting RTP.
  media.transport_cap_kbps.store(cc::kNoCap);
  media.keyframe_wanted->store(true);
  return true;
}

void apply_shard_decision(const ShardRateControl::Decision& d, session::MediaControls& media) {
  if (d.cap_kbps) media.transport_cap_kbps.store(*d.cap_kbps);
  if (d.want_keyframe) media.keyframe_wanted->store(true);
}

}  // namespace qs::host::stream
