// The session's `control` channel: the only writer on it. The task sends
// what the rest of the session queues, an opening burst when the channel
// opens, a ping a second and a pong for each ping of the host, and
// `host-mute` when the host can mute; it reads everything the host sends,
// keeps the session's shared values up to date (round-trip time, the host's
// frame age, encode time and path rate, its monitors and the choice among
// them, its bitrate limit) and hands every message it could read to the
// sink.
//
// `ControlState` is the task without I/O (bytes and times in, messages to
// send out); `control_task` is the loop around it, reading one queue that
// the channel's events, a 1 s tick and, from the moment the channel opens,
// the control queue feed. What the control queue holds before then is taken
// into the opening burst (a `quality` there is replaced by the current one),
// so nothing queued early is lost to a send on a channel not yet open.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/channel.h"
#include "base/clock.h"
#include "protocol/control.h"
#include "transport/datachannel/connection.h"
#include "viewer/media/displays.h"
#include "viewer/session/options.h"
#include "viewer/session/sink.h"
#include "viewer/session/state.h"

namespace qs::viewer::session {

// Pings the host sends after this many ms without an answer are replaced.
inline constexpr double kPingStaleMs = 30000;
// Round-trip samples above this many ms are dropped.
inline constexpr double kRttSampleLimitMs = 2000;

class ControlState {
 public:
  ControlState(std::shared_ptr<QualityShared> quality, Options options, SharedU32 rtt_tenths,
               SharedU32 host_frame_age_tenths);

  bool open() const { return open_; }

  // The channel opened: the burst to send, in order: `video-codec` h264 when
  // H.264 is forced and there is a codec choice, the messages queued so far
  // (`quality` dropped), then one `quality` from the current targets.
  std::vector<protocol::ControlMessage> on_open();

  // A message of the control queue: what to send now. Before the channel is
  // open a `quality` is dropped (the opening burst sends the current one)
  // and every other message is kept for the burst.
  std::optional<protocol::ControlMessage> on_queued(protocol::ControlMessage message);

  struct Read {
    // The message read, for the sink; none when the bytes do not read.
    std::optional<protocol::ControlMessage> message;
    // Answers to send: `pong`, `host-mute`.
    std::vector<protocol::ControlMessage> replies;
  };
  // One message of the host; `now_ms` on the task's own time base.
  Read on_message(std::string_view bytes, double now_ms);

  // The 1 s tick: the ping to send, if one is due. `ping_sent` records it
  // once the send went through.
  std::optional<protocol::ControlMessage> on_tick(double now_ms) const;
  void ping_sent(double sent_at) { outstanding_ = sent_at; }
  std::optional<double> outstanding() const { return outstanding_; }

 private:
  void stream_config(const protocol::control::StreamConfig& c, std::vector<protocol::ControlMessage>& replies);
  void host_video(const protocol::control::HostVideo& v);
  void monitors(const std::vector<protocol::MonitorInfo>& list);
  void pong(double sent_at, double now_ms);

  std::shared_ptr<QualityShared> quality_;
  Options options_;
  SharedU32 rtt_tenths_;
  SharedU32 host_frame_age_tenths_;
  bool open_ = false;
  std::vector<protocol::ControlMessage> held_;
  std::optional<double> outstanding_;
};

// The selection after a new monitor list: kept while the list still holds
// it (all displays only while allowed, with more than one monitor and a
// desktop of at most 8192 × 8192 pixels or one that cannot be sized),
// otherwise the first listed monitor; none for an empty list.
std::optional<displays::Choice> reselect(std::optional<displays::Choice> current,
                                         const std::vector<protocol::MonitorInfo>& list, bool all_allowed);

struct ControlTaskInputs {
  std::shared_ptr<datachannel::DataChannel> channel;
  Receiver<protocol::ControlMessage> queue;
  std::shared_ptr<Sink> sink;
  SharedU32 rtt_tenths;
  SharedU32 host_frame_age_tenths;
  std::shared_ptr<QualityShared> quality;
  Options options;
  Clock* clock = &real_clock();
};

// Runs until the channel closes (or its events end) or every sender of the
// control queue is gone. Reports nothing when it ends.
Task<void> control_task(ControlTaskInputs inputs);

}  // namespace qs::viewer::session
