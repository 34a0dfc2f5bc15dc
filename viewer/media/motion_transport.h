// The viewer's input transport over two data channels: `input` (reliable,
// ordered) and `motion-v1` (pointer motion only; frames may be lost or
// overtaken).
//
// Pointer motion is coalesced into one running snapshot per epoch and leaves
// on `motion-v1` as the latest snapshot, so a lost or superseded frame costs
// nothing. Every other event is an edge on `input` that carries the final
// snapshot of the epoch it closes: the host applies the motion exactly up to
// the edge, then the edge. When motion stops, a checkpoint on `input` repeats
// the last snapshot reliably, 50 ms after the last move.
//
//   mm mm mm        md              mr mr
//   e1 s1 s2 s3 ──▶ edge(e1, s3, md) e2 s1 s2 … checkpoint(e2, s2)
//
// The first message sent opens with an empty edge of epoch 0, so the first
// real epoch is 1. A switch between absolute and relative motion closes the
// epoch with an edge without event. One owner; no locks. Instants are passed
// in by the caller, who also waits for `checkpoint_at`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "protocol/input.h"
#include "protocol/input_channel.h"

namespace qs::viewer {

namespace input {

// One text to send and the channel it goes on.
struct Outgoing {
  enum class Channel { Input, Motion };
  Channel channel = Channel::Input;
  std::string text;
  friend bool operator==(const Outgoing&, const Outgoing&) = default;
};

}  // namespace input

// How long after the last move a checkpoint falls due.
inline constexpr Duration kCheckpointDelay = std::chrono::milliseconds(50);

class MotionTransport {
 public:
  // What one input event becomes, in sending order: the opening edge before
  // the first; a probe unwrapped; "mm"/"mr" only the edge that a change of
  // mode makes (motion itself leaves through `take_motion`); every other
  // kind an edge.
  std::vector<input::Outgoing> send(protocol::InputMessage message, Instant now);

  // The snapshot not yet handed out, as a `motion-v1` text; then none is.
  std::optional<std::string> take_motion();

  // Once `checkpoint_at` has come: the last snapshot as a checkpoint for
  // `input` (when there is one); the epoch goes on.
  std::optional<std::string> checkpoint(Instant now);

  // Closes the current epoch: an edge with `event` (or none) and the epoch's
  // last snapshot, for `input`. The next motion opens the next epoch.
  std::string edge(std::optional<protocol::InputMessage> event);

  // Takes one move: an absolute position (`relative` false) or a relative
  // step added to the epoch's running sum. Returns the edge a change of mode
  // makes, if any. A move that would put a non-finite coordinate into the
  // snapshot is ignored: the host refuses such a snapshot, and an edge
  // carrying it would be refused with its event.
  std::vector<input::Outgoing> motion(bool relative, Instant now, double x, double y);

  // When a checkpoint falls due, if one does.
  std::optional<Instant> checkpoint_at() const { return checkpoint_at_; }
  std::uint64_t epoch() const { return epoch_; }
  bool started() const { return started_; }

 private:
  std::optional<Instant> checkpoint_at_;
  std::optional<qs::input::Motion> last_;
  std::optional<qs::input::Motion> unsent_;
  std::uint64_t epoch_ = 0;
  bool started_ = false;
};

}  // namespace qs::viewer
