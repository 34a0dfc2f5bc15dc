// The viewer's input channels on the host: `input` (ordered, reliable) and
// `motion-v1` (unordered, no retransmission). One task per channel reads it,
// puts pointer motion back in order with the discrete events, checks every
// event against fixed limits and offers it to the input thread; `input` also
// answers the viewer's probes (`input-ack`) and passes the controller slots'
// states on (`gamepad`). Each task logs its counters every minute and when it
// ends.
//
// Motion order. Every discrete event travels as an `input-edge` on `input`
// with its epoch (the number of edges before it); pointer snapshots travel on
// `motion-v1` stamped with the epoch they were taken in and a sequence within
// it. Both tasks share one `MotionTracker`:
//
//   motion-v1:  (e=3,s=1) (e=3,s=2) (e=4,s=1)──held──┐
//   input:                 edge(e=3, motion, click)──┴─▶ move, click, held move
//
// so no motion taken after an edge is applied before it, and no stale motion
// after a newer one. Malformed, oversized, out-of-limit and out-of-order
// input is dropped silently; only the counters show it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "host/input/motion.h"
#include "host/input/thread.h"
#include "host/session/shared.h"
#include "protocol/control.h"
#include "protocol/input.h"

namespace qs::datachannel {
class DataChannel;
}

namespace qs::host::session {

// Counters of one channel task, taken (swapped to 0) by each statistics
// line. The two maxima are in microseconds.
struct InputCounters {
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> key{0};
  std::atomic<std::uint64_t> button{0};
  std::atomic<std::uint64_t> motion{0};
  std::atomic<std::uint64_t> other{0};
  std::atomic<std::uint64_t> probes{0};
  std::atomic<std::uint64_t> acknowledgements{0};
  std::atomic<std::uint64_t> max_queue_us{0};
  std::atomic<std::uint64_t> max_inject_us{0};

  // Counts one accepted event by its kind (probes under `probes`).
  void count(const protocol::InputMessage& event);
};

// Raises `cell` to `value` when it is larger.
void raise_to(std::atomic<std::uint64_t>& cell, std::uint64_t value);

// One channel task's statistics: the counters, the minute period and the
// end reason written with the final line when the record goes.
class ChannelStats {
 public:
  // Logs "input channel attached".
  static ChannelStats attach(std::string session_id, std::string label, Clock& clock);
  ~ChannelStats();
  ChannelStats(const ChannelStats&) = delete;
  ChannelStats& operator=(const ChannelStats&) = delete;

  const std::shared_ptr<InputCounters>& counters() const { return counters_; }
  const std::string& session_id() const { return session_id_; }
  const std::string& label() const { return label_; }
  // "ended" until the task says otherwise ("closed", "host stopped").
  void set_end_reason(std::string reason) { end_reason_ = std::move(reason); }

  // Writes one statistics line with `reason` and restarts the period; the
  // counters are taken even when the line is filtered out.
  friend void log_input_stats(ChannelStats& stats, std::string_view reason);

 private:
  ChannelStats(std::string session_id, std::string label, Clock& clock);
  std::string session_id_;
  std::string label_;
  Clock& clock_;
  Instant last_line_;
  std::shared_ptr<InputCounters> counters_;
  std::string end_reason_ = "ended";
};
void log_input_stats(ChannelStats& stats, std::string_view reason);

// The `gamepad` control message for a controller status of the input
// thread's broadcast ("unavailable" has no slot of its own: slot 0).
protocol::ControlMessage gamepad_message(const gamepad::PadStatus& status);

// What both channel tasks are given besides their channel.
struct InputChannelContext {
  input::InputHandle input;
  std::shared_ptr<MotionTracker> tracker;
  std::shared_ptr<std::atomic<bool>> stop;
  std::string session_id;
  Clock* clock = &real_clock();
  Duration probe_timeout = std::chrono::seconds(2);
};

// The context from the session's shared state. Without an input thread the
// events go nowhere (every offer fails as "closed") and no controller
// status comes.
InputChannelContext input_channel_context(const SessionShared& shared, Clock& clock);

inline constexpr auto kStatsPeriod = std::chrono::seconds(60);

// The fixed limits: `md`/`mu` button below 5, `kd`/`ku` code and key at
// most 64 bytes, `gp` at most 32 buttons, 16 axes and a kind of 8 bytes.
bool event_in_limits(const protocol::InputMessage& event);

// Checks the event and offers it to the input thread without waiting; a
// full queue drops it and moves the generation forward (flush).
void forward_input_event(input::InputHandle& input, protocol::InputMessage event);

// The `input` reader (statuses, probe answers, messages) until the channel
// closes or ends or a message arrives after `stop`; then the generation
// moves forward so that what this channel queued is discarded.
boost::asio::awaitable<void> read_input_channel(std::shared_ptr<datachannel::DataChannel> channel,
                                                InputChannelContext cx);

// `read_input_channel`, then the tracker refuses every later motion.
boost::asio::awaitable<void> input_channel_task(std::shared_ptr<datachannel::DataChannel> channel,
                                                InputChannelContext cx);

// The `motion-v1` reader; it never closes the tracker.
boost::asio::awaitable<void> motion_channel_task(std::shared_ptr<datachannel::DataChannel> channel,
                                                 InputChannelContext cx);

// Where accepted events go: `forward_input_event` in the tasks, a recorder
// in tests and the fuzz target.
using EventSink = std::function<void(protocol::InputMessage)>;

// One message of `input` (text or binary alike): counts the packet, drops
// one above 4096 bytes, one that does not read as one `Incoming` value and
// one whose event is out of limits. A bare probe is counted and returned for
// the caller to answer; every other event is counted and handed to `sink`,
// those of an edge or checkpoint in the tracker's order under its lock.
std::optional<protocol::InputMessage::Probe> take_input_message(MotionTracker& tracker, InputCounters& counters,
                                                                std::string_view bytes, const EventSink& sink);

// One message of `motion-v1`: counts the packet, drops one above 512 bytes or
// not one `Motion` object, applies the motion under the tracker's lock.
void take_motion_message(MotionTracker& tracker, InputCounters& counters, std::string_view bytes,
                         const EventSink& sink);

}  // namespace qs::host::session

namespace qs::host::session {

// Waits up to `timeout` for the input thread's answer to a probe; with an
// answer, counts it, raises the maxima and sends `input-ack` on `channel`
// without waiting for the send.
boost::asio::awaitable<void> reply_task(std::future<input::ProbeAnswer> answer, double sent_at,
                                        std::shared_ptr<InputCounters> counters,
                                        std::shared_ptr<datachannel::DataChannel> channel, Duration timeout);

}  // namespace qs::host::session
