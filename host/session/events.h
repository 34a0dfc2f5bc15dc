// The session's event task, `run_events`: the one consumer of the session's
// event queue, which the peer connection's handler fills. It starts a task
// for each data channel the viewer opens (by label), follows the connection
// state (media and the path report on the first `connected`, 15 s to recover
// after `disconnected`, teardown on `failed`, `closed` or no recovery),
// forwards every gathered candidate to the viewer and adds one extra
// server-reflexive candidate for a router mapping or a hand-made forward.
//
//   waiting ──connected──▶ streaming ──disconnected──▶ lost (15 s)
//                              ▲                          │ connected: "connection recovered"
//                              └──────────────────────────┘
//   failed / closed / 15 s passed ──▶ teardown: stop, restore display (blocking
//     pool), input reset + wake, abort tasks, session id on the end queue
//
// The tasks it starts come in through hooks, so that the channel handlers and
// the media task plug in here and tests put fakes in their place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/async.h"
#include "base/channel.h"
#include "base/clock.h"
#include "host/session/candidates.h"
#include "host/session/shared.h"
#include "protocol/signal.h"
#include "transport/peer/peer_connection.h"

namespace qs::host::session {

inline constexpr Duration kRecoveryWindow = std::chrono::seconds(15);

namespace event {
struct LocalCandidate {
  protocol::IceCandidateInit candidate;
};
struct ConnectionState {
  peer::PeerConnectionState state = peer::PeerConnectionState::Unspecified;
};
struct DataChannel {
  std::shared_ptr<datachannel::DataChannel> channel;
};
// The task's own recovery deadline came (stale generations are ignored).
struct RecoveryDue {
  std::uint64_t generation = 0;
};
// The peer connection's handler is gone: nothing more will be queued.
struct HandlerGone {};
}  // namespace event
using SessionEvent = std::variant<event::LocalCandidate, event::ConnectionState, event::DataChannel,
                                  event::RecoveryDue, event::HandlerGone>;

// The body of the task serving one data channel.
using ChannelTask =
    std::function<Task<void>(std::shared_ptr<datachannel::DataChannel>, std::shared_ptr<SessionShared>)>;

// The task bodies for the viewer's channels, by label.
struct ChannelTasks {
  ChannelTask input;     // "input"
  ChannelTask motion;    // "motion-v1"
  ChannelTask control;   // "control"
  ChannelTask exchange;  // "exchange"
};

// Reads a channel's events until it closes, dropping them.
Task<void> drain_channel(std::shared_ptr<datachannel::DataChannel> channel, std::shared_ptr<SessionShared>);
// Every channel drained: what a session serves before its handlers are in.
ChannelTasks draining_channel_tasks();

// What the media task starts with.
struct MediaStart {
  std::shared_ptr<SessionShared> shared;
  std::shared_ptr<peer::RtpSender> video;
  std::shared_ptr<peer::RtpSender> audio;
  std::weak_ptr<peer::PeerConnection> pc;
};
using MediaTask = std::function<Task<void>(MediaStart)>;

using PathReportTask =
    std::function<Task<void>(std::string session_id, std::shared_ptr<peer::PeerConnection> pc, bool after_reconnect)>;

struct EventHooks {
  ChannelTasks channels = draining_channel_tasks();
  MediaTask media;              // none: no media task runs
  PathReportTask path_report;   // none: the connection path report on the session's clock
};

// Everything the event task owns or shares.
struct EventContext {
  std::string session_id;
  std::weak_ptr<peer::PeerConnection> pc;
  Receiver<SessionEvent> events;
  // A sender of the same queue, for the recovery deadline's timer.
  UnboundedSender<SessionEvent> deadline_events;
  Sender<protocol::SignalMessage> signals;
  Sender<std::string> session_end;
  std::optional<RouterHints> hints;
  std::shared_ptr<SessionShared> shared;
  std::shared_ptr<peer::RtpSender> video;
  std::shared_ptr<peer::RtpSender> audio;
  EventHooks hooks;
  Clock* clock = &real_clock();
  // Where the tasks it starts run (the session's strand).
  asio::any_io_executor executor;
};

Task<void> run_events(EventContext ctx);

// Holds the `video-v1` channel: reads and drops its events until it closes,
// then empties the slot, clears `active` and, when it was set, asks for a
// keyframe (video goes on over RTP).
Task<void> watch_task(std::shared_ptr<datachannel::DataChannel> channel, std::shared_ptr<VideoChannelSlot> slot,
                      std::shared_ptr<std::atomic<bool>> keyframe_wanted);

}  // namespace qs::host::session
