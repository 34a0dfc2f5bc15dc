// The session's input path: the `input` (reliable, ordered) and `motion-v1`
// (unordered, no retransmission) channels. The task waits up to 25 s for
// both to open, then drains the input queue through the `MotionTransport`
// in batches, measures the host's input path with a probe a second while
// the host asks for input telemetry (`Status::InputTiming`), and passes the
// host's `gamepad` messages on `input` to the sink. When input fails or
// closes it closes both channels and puts exactly one text on the
// supervisor's failure queue.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "protocol/input.h"
#include "transport/datachannel/connection.h"
#include "viewer/session/sink.h"
#include "viewer/session/state.h"

namespace qs::viewer::session {

// How long both channels may take to open.
inline constexpr Duration kInputOpenDeadline = std::chrono::seconds(25);
// A probe unanswered this long (ms) is given up and replaced.
inline constexpr double kProbeGiveUpMs = 5000;

// The probe of the host's input path waiting for its answer (times in ms
// since the task's start).
struct InputProbe {
  std::optional<double> sent_at;

  // The round trip of the answer echoing `sent_at`, received at `now`: only
  // for the waiting probe's exact `sent_at`, finite figures and an answer
  // less than 5000 ms after the probe; the probe is then cleared. None (and
  // the probe kept) otherwise.
  std::optional<double> answered(double sent_at, double now);
};

struct InputTaskInputs {
  std::shared_ptr<datachannel::DataChannel> input;
  std::shared_ptr<datachannel::DataChannel> motion;
  Receiver<protocol::InputMessage> queue;
  std::shared_ptr<Sink> sink;
  // Its `input_telemetry` flag: the host wants input probes.
  std::shared_ptr<const QualityShared> quality;
  UnboundedSender<std::string> failures;
  Clock* clock = &real_clock();
};

// Closes `input`, then `motion-v1`.
void close_input_channels(const std::shared_ptr<datachannel::DataChannel>& input,
                          const std::shared_ptr<datachannel::DataChannel>& motion);

Task<void> input_session_task(InputTaskInputs inputs);

}  // namespace qs::viewer::session
