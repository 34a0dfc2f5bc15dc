// The host side of the viewer's `control` channel: one task per accepted
// channel reads every message as a `ControlMessage`, turns it into a change
// of the session and answers where the protocol asks for it:
//
//   open                → stream-config, monitors; pointer tasks start
//   quality             → frame rate, bitrate, height targets; capture restart
//                         when the running capture no longer fits
//   video-codec         → H.264 forced or not (restart on change)
//   video-transport     → shards over `video-v1` or RTP (keyframe on change)
//   video-keyframe      → keyframe wanted
//   video-feedback      → shard parity from the viewer's shard loss
//   display-layout      → layout job; display-layout-result (and monitors)
//   monitor             → display choice; capture restart
//   host-mute           → speaker mute owned by this channel
//   viewer-away         → a one-minute timer that ends the session
//   pointer-follow      → pointer positions on or off
//   viewer-stats        → one log line
//   clipboard           → one debug line
//   ping                → pong with the same `sentAt`
//   close / end         → layout undone, input reset, capture restart
//
// Every other kind is read and dropped, as is anything that does not parse.
// The task never ends the session itself, except through the away timer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "base/clock.h"
#include "host/session/session_hooks.h"
#include "host/session/shared.h"

namespace qs::datachannel {
class DataChannel;
}

namespace qs::host::session {

struct ControlChannelContext {
  SessionShared shared;
  SessionHooks hooks = default_hooks();
  Clock* clock = &real_clock();
  // QUILLSTONE_SYNTHETIC: the desktop cannot be resized (displayResize false).
  bool synthetic = false;
};

// The context with `synthetic` read from the environment.
ControlChannelContext control_context(SessionShared shared, SessionHooks hooks, Clock& clock);

boost::asio::awaitable<void> control_channel_task(std::shared_ptr<datachannel::DataChannel> channel,
                                                  ControlChannelContext cx);

// The capture size a `quality` change asks for, from the running capture
// and the effective height; nullopt when the sizing is unknown (restart).
std::optional<platform::PixelSize> capture_fit(const RunningCapture& running, std::uint32_t effective_height);

// The shard parity (percent) for a reported shard loss.
std::uint8_t parity_for_loss(double shard_loss);

}  // namespace qs::host::session
