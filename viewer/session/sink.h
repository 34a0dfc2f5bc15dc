// The one output interface of a viewer session, `Sink`, and the values that
// travel through it: `Status` events, the per-second `VideoStats` and the
// selected network path `PathInfo` (with its ends as `bridge::Candidate`).
// Whoever starts a session (the window, the headless receiver, the probe run)
// hands in its own Sink; the session never talks to a window or a terminal.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/async.h"
#include "protocol/control.h"
#include "viewer/media/frame.h"
#include "viewer/media/shared_bytes.h"

namespace qs::viewer {

// The state of the clipboard and file transfers for the user interface; the
// exchange defines it, a status event only carries it.
struct TransferSnapshot;

namespace bridge {

// One end of a network path as the page is told it.
struct Candidate {
  std::string kind;     // the ICE candidate type: host, srflx, prflx, relay
  std::string address;  // empty when the statistics give none
  std::optional<std::uint16_t> port;
  std::string protocol;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

}  // namespace bridge

// The selected network path of a session.
struct PathInfo {
  // Either end of the selected pair is a relay candidate.
  bool relayed = false;
  bridge::Candidate local;
  bridge::Candidate remote;

  friend bool operator==(const PathInfo&, const PathInfo&) = default;
};

// One second of received video.
struct VideoStats {
  std::uint32_t fps = 0;               // frames received in the last second, rounded
  std::uint32_t kbps = 0;              // received video bitrate
  std::uint64_t losses = 0;            // frames given up on since the session started
  std::uint64_t frames_dropped = 0;    // frames dropped since the session started
  std::optional<double> rtt_ms;        // none while unknown
  std::optional<double> jitter_ms;
  std::optional<double> buffer_ms;     // per frame over the last second; none without frames
  std::optional<double> host_frame_age_ms;  // none while the host has not reported it
  std::uint64_t fec_recovered = 0;     // packets rebuilt since the session started
  std::optional<double> loss;          // fraction 0..1; none when too few packets were expected
  std::uint32_t target_kbps = 0;       // the bitrate currently asked of the host
  Codec codec = Codec::H264;

  friend bool operator==(const VideoStats&, const VideoStats&) = default;
};

namespace status {

// Session start has sent the first `hello` and `offer` and waits for the host.
struct Connecting {
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
// The host's first answer has been applied.
struct Answered {
  friend bool operator==(const Answered&, const Answered&) = default;
};
// The peer connection reached the connected state (again).
struct Connected {
  friend bool operator==(const Connected&, const Connected&) = default;
};
// The selected network path, when first known and whenever it changes.
struct Path {
  PathInfo info;
  friend bool operator==(const Path&, const Path&) = default;
};
// The peer connection became disconnected or failed.
struct Reconnecting {
  friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
};
// The session is over; the reason shown to the user.
struct Ended {
  std::string reason;
  friend bool operator==(const Ended&, const Ended&) = default;
};
// The video statistics of the last second.
struct Stats {
  VideoStats stats;
  friend bool operator==(const Stats&, const Stats&) = default;
};
// The state of the clipboard and file transfers (shared, never null when sent).
struct Transfer {
  std::shared_ptr<const TransferSnapshot> snapshot;
  friend bool operator==(const Transfer&, const Transfer&) = default;
};
// The round trip, the host's queue time and its inject time of one answered
// input probe, in milliseconds; none when the probe went unanswered.
struct InputTiming {
  std::optional<std::array<double, 3>> timing;
  friend bool operator==(const InputTiming&, const InputTiming&) = default;
};
// The window gave up on H.265 decoding and asked the host for H.264.
struct CodecFallback {
  friend bool operator==(const CodecFallback&, const CodecFallback&) = default;
};

}  // namespace status

// A status event. The alternatives' order is part of the type (index()).
struct Status : std::variant<status::Connecting, status::Answered, status::Connected, status::Path,
                             status::Reconnecting, status::Ended, status::Stats, status::Transfer,
                             status::InputTiming, status::CodecFallback> {
  using variant::variant;
  using Connecting = status::Connecting;
  using Answered = status::Answered;
  using Connected = status::Connected;
  using Path = status::Path;
  using Reconnecting = status::Reconnecting;
  using Ended = status::Ended;
  using Stats = status::Stats;
  using Transfer = status::Transfer;
  using InputTiming = status::InputTiming;
  using CodecFallback = status::CodecFallback;

  friend bool operator==(const Status& a, const Status& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

// The variant's name: "Connecting", "Answered", …, "CodecFallback".
std::string_view status_name(const Status& status);

// The variant's name with its payload in parentheses, for example
// `Ended("Host ended the session")` or `InputTiming(Some((12.5, 1.0, 0.5)))`.
std::string debug_text(const Status& status);
// `VideoStats { fps: 60, kbps: 8000, …, codec: H264 }`, fields in order.
std::string debug_text(const VideoStats& stats);
// `PathInfo { relayed: false, local: Candidate { kind: "host", … }, … }`.
std::string debug_text(const PathInfo& path);
std::string debug_text(const bridge::Candidate& candidate);
// An optional figure as status texts and log lines show it: `Some(12.0)`,
// `Some(0.25)` or `None`.
std::string optional_float(const std::optional<double>& value);

// Where everything a session produces goes. The session holds one shared
// handle for its whole life and passes clones of it to its tasks, so every
// operation may be called from any of the session's threads. None of them
// returns anything or waits for anything.
class Sink {
 public:
  virtual ~Sink() = default;

  // One assembled video access unit.
  virtual void frame(Frame frame) = 0;
  // The same, awaited by the session's video task before it takes the next
  // packet: a sink whose work blocks (a synchronous decode) hands it to the
  // blocking pool here instead of holding an async worker. The default calls
  // `frame`.
  virtual Task<void> frame_awaited(Frame frame);
  // The payload of one received Opus packet and the number of packets
  // missing just before it (0 when none). The default discards it.
  virtual void audio(SharedBytes payload, std::uint16_t lost);
  // One status event.
  virtual void status(Status status) = 0;
  // One control message received from the host. The default ignores it.
  virtual void control(const protocol::ControlMessage& message);
  // Why a session could not be connected. The default ignores it.
  virtual void connect_failed(std::string_view reason);
};

}  // namespace qs::viewer
