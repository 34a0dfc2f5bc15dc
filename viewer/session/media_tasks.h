// The host's media tracks turned into calls on the session's sink.
//
// Video: RTP packets into the `Assembler`, every completed access unit to
// `Sink::frame`, a Picture Loss Indication while the picture is broken
// (interval max(2 × RTT + 150, 250) ms, doubling up to four times that), and
// once a second the stream's figures: the assembler's hold time from the
// RTT, the loss of the second (judged only at 20 or more expected packets),
// kbps and fps into the quality adaptation and the minute report, and
// `Status::Stats`. The task reads one queue fed by the track and a 5 ms tick.
//
// Audio: each Opus payload in sequence order to `Sink::audio`, with the
// number of packets missing just before it (0 past 50: a jump, not a loss).
//
// `VideoReceiver` and `AudioOrder` are the tasks without I/O.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/result.h"
#include "transport/peer/peer_connection.h"
#include "transport/rtp/packet.h"
#include "transport/rtp/rtcp.h"
#include "viewer/media/assembler.h"
#include "viewer/session/adaptation.h"
#include "viewer/session/sink.h"
#include "viewer/session/state.h"

namespace qs::viewer::session {

// A remote media track as the tasks read it.
class MediaTrack {
 public:
  virtual ~MediaTrack() = default;
  // The next RTP packet; none once the track has ended.
  virtual Task<std::optional<rtp::Packet>> next_packet() = 0;
  // RTCP about this track for its sender (a keyframe request).
  virtual Result<void> write_rtcp(rtp::rtcp::Compound packets) = 0;
};

// A remote track of our peer connection; keyframe requests go out through
// the connection (none once it is gone).
class PeerTrack final : public MediaTrack {
 public:
  PeerTrack(std::shared_ptr<peer::TrackRemote> track, std::weak_ptr<peer::PeerConnection> connection)
      : track_(std::move(track)), connection_(std::move(connection)) {}
  Task<std::optional<rtp::Packet>> next_packet() override { return track_->read_rtp(); }
  Result<void> write_rtcp(rtp::rtcp::Compound packets) override;

 private:
  std::shared_ptr<peer::TrackRemote> track_;
  std::weak_ptr<peer::PeerConnection> connection_;
};

// Payload type of H.265 video in the viewer's offer.
inline constexpr std::uint8_t kH265PayloadType = 98;
// Fewer expected packets than this in a second give no loss figure.
inline constexpr std::uint64_t kLossMinimumExpected = 20;

// One second of video, before the adaptation has run.
struct VideoSecond {
  std::optional<double> loss;
  std::optional<double> rtt_ms;
  std::uint32_t kbps = 0;
  std::uint32_t fps = 0;
  // Everything but `target_kbps`, which the caller fills after adapting.
  VideoStats stats;
};

class VideoReceiver {
 public:
  VideoReceiver(bool hevc, Instant start);

  // One packet: counted, timed for jitter and pushed; the access units it
  // completed (each already counted for the second).
  std::vector<Frame> on_packet(const rtp::Packet& packet, Instant now);
  // The 5 ms tick: what the assembler releases.
  std::vector<Frame> on_tick(Instant now);

  // Whether a keyframe request goes out now, and to which SSRC: `wanted` is
  // the taken value of the window layer's flag.
  std::optional<std::uint32_t> keyframe_request(bool wanted, std::uint32_t rtt_tenths, Instant now);
  // The interval a request waits after the previous one.
  static Duration request_interval(std::uint32_t rtt_tenths, std::uint32_t requests);

  // The figures of the second when at least one has passed since the last,
  // and the start of the next.
  std::optional<VideoSecond> second(Instant now, std::uint32_t rtt_tenths, std::uint32_t host_frame_age_tenths,
                                    std::uint64_t fec_recovered);

  const Assembler& assembler() const { return assembler_; }
  double jitter_ms() const { return jitter_ms_; }

 private:
  void count(const std::vector<Frame>& frames);

  Assembler assembler_;
  bool hevc_;
  std::optional<std::uint32_t> media_ssrc_;
  double jitter_ms_ = 0;
  std::uint32_t last_timestamp_ = 0;
  std::optional<Instant> last_arrival_;
  std::uint64_t bytes_ = 0;
  std::uint32_t frames_ = 0;
  Codec codec_ = Codec::H264;
  Instant second_start_;
  std::uint64_t prev_frames_ = 0;
  double prev_buffer_ms_ = 0;
  std::optional<Instant> last_request_;
  std::uint32_t requests_ = 0;
};

// Runs until the track ends. `adaptation` is the session's, owned by this
// task from now on; its options say whether H.265 may be assembled.
Task<void> video_task(std::shared_ptr<MediaTrack> track, std::shared_ptr<Sink> sink, SharedU32 rtt_tenths,
                      SharedU32 host_frame_age_tenths, SharedFlag keyframe_wanted, Adaptation adaptation,
                      Clock& clock);

// Audio packets in sequence order with the count missing before each.
class AudioOrder {
 public:
  // `lost` for the packet numbered `seq`, or none when it repeats or
  // precedes the last one passed on (dropped).
  std::optional<std::uint16_t> accept(std::uint16_t seq);

 private:
  std::optional<std::uint16_t> last_seq_;
};

// Runs until the track ends.
Task<void> audio_task(std::shared_ptr<MediaTrack> track, std::shared_ptr<Sink> sink);

}  // namespace qs::viewer::session
