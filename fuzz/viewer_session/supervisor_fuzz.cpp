// The session supervisor under arbitrary sequences of what can happen to a
// session: host messages (answers accepted or rejected, candidates, busy,
// bye, the channel's end), peer-connection events (every state, local
// candidates, tracks), time passing on the virtual clock, reopened
// signalling that opens, fails or hangs, a close request, an input failure.
// No undefined behaviour (the sanitizers watch); `Answered` comes at most
// once, `Ended` exactly once and last, after the session was closed at the
// latest; at most 256 candidates wait for an answer.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "base/task_handle.h"
#include "tests/viewer/session/supervisor_support.h"

using namespace qs;
using namespace qs::viewer;
using namespace qs::viewer::session;
using namespace qs::viewer::session::testing;
using namespace std::chrono_literals;

namespace {

// Runs everything ready on the context until a round finds nothing to do, for at most 1000 rounds.
// A context that ran out of work counts as stopped, and without the restart before each round poll
// would return 0 at once and leave later work lying.
void drain(boost::asio::io_context& ctx) {
  for (int i = 0; i < 1000; ++i) {
    ctx.restart();
    if (ctx.poll() == 0) return;
  }
}

// Moves virtual time on and hands the clock a drain to call on the way; the drain after it leaves
// nothing ready on the context when the step returns.
void advance(VirtualClock& clock, boost::asio::io_context& ctx, Duration d) {
  clock.advance(d, [&ctx] { drain(ctx); });
  drain(ctx);
}

// Cases 6 and 7 draw an index from 0 to the array's size less one, now 5, so a state added here is
// drawn too, and the order decides which state a saved input means.
constexpr peer::PeerConnectionState kStates[] = {
    peer::PeerConnectionState::New,          peer::PeerConnectionState::Connecting,
    peer::PeerConnectionState::Connected,    peer::PeerConnectionState::Disconnected,
    peer::PeerConnectionState::Failed,       peer::PeerConnectionState::Closed};

// One run over the input (apart from the C entry point, whose lambdas GCC
// would name alike).
void run(FuzzedDataProvider& in) {
  // The context, the clock, the hosts and the reopen mode are declared ahead of the task, which
  // uses them by reference or pointer and so has to be destroyed before them.
  boost::asio::io_context ctx;
  VirtualClock clock;
  Trace trace;
  auto sink = std::make_shared<TracingSink>(trace);
  auto peer = std::make_shared<FakePeer>([] {});
  auto transfers = std::make_shared<FakeTransfers>();
  {
    auto [tx, rx] = unbounded_channel<TransferSnapshot>();
    transfers->tx = std::move(tx);
    transfers->rx = std::move(rx);
  }
  // A reopened session appends its host end, and the loop talks to the last one. A deque keeps
  // references to its elements valid when one is appended.
  std::deque<HostEnd> hosts;
  auto [signaling, host] = signaling_pair(in.ConsumeBool());
  hosts.push_back(std::move(host));
  auto [pc_tx, pc_rx] = unbounded_channel<PcEvent>();
  auto [close_tx, close_rx] = unbounded_channel<std::monostate>();
  auto [fail_tx, fail_rx] = unbounded_channel<std::string>();
  // What the next reopening does: 0 opens a new pair, 1 fails at once, 2 hangs. Case 10 changes it
  // while the supervisor runs, so the lambda below holds it by reference.
  int reopen_mode = 0;

  SupervisorInputs inputs;
  inputs.session_id = "S";
  inputs.hello = protocol::signal::Hello{"viewer", "S", {}};
  inputs.offer = protocol::signal::Offer{"viewer", "S", "o"};
  inputs.first_sent = clock.now();
  inputs.signaling = std::move(signaling);
  inputs.open_signaling = [&](Session) -> Task<Result<Signaling>> {
    if (reopen_mode == 1) co_return fail("refused");
    if (reopen_mode == 2) {
      // The hang is an hour of virtual time. One turn of the loop passes at most 3 seconds, so it
      // takes at least 1200 such turns before this fails.
      co_await async_sleep_until(clock, clock.now() + 1h);
      co_return fail("never");
    }
    auto [s, h] = signaling_pair(true);
    hosts.push_back(std::move(h));
    co_return std::move(s);
  };
  inputs.peer = peer;
  inputs.pc_events = std::move(pc_rx);
  inputs.sink = sink;
  inputs.close_signal = std::move(close_rx);
  inputs.input_failures = std::move(fail_rx);
  inputs.transfers = transfers;
  inputs.clock = &clock;
  // Setting the lowest bit keeps the seed from being zero: 0 becomes 1, 6 becomes 7.
  inputs.seed = in.ConsumeIntegral<std::uint32_t>() | 1;
  TaskHandle task = TaskHandle::spawn(ctx.get_executor(), supervise(std::move(inputs)));
  drain(ctx);

  int candidates = 0;
  // Each turn takes at least the byte that picks its case, so the loop ends with the input even
  // when the session lives on.
  while (in.remaining_bytes() > 0 && !task.finished()) {
    HostEnd& current = hosts.back();
    switch (in.ConsumeIntegralInRange<int>(0, 13)) {
      case 0:
        peer->reject_answer = in.ConsumeBool() ? "no" : "";
        current.to_viewer.send(protocol::signal::Answer{"host", "S", in.ConsumeRandomLengthString(64)});
        break;
      case 1:
        // The counter makes each remote candidate's text different and also feeds the bound
        // checked after the switch.
        current.to_viewer.send(protocol::signal::Ice{
            "host", "S", protocol::IceCandidateInit{"candidate:" + std::to_string(candidates++), "0", 0, {}}});
        break;
      case 2:
        current.to_viewer.send(protocol::signal::Busy{"host", "S", in.ConsumeRandomLengthString(16)});
        break;
      case 3:
        current.to_viewer.send(protocol::signal::Bye{"host", "S"});
        break;
      case 4:
        current.to_viewer.send(protocol::signal::Offer{"host", "S", "x"});
        break;
      case 5:
        current.to_viewer.reset();
        break;
      // Two of the fourteen values lead here, so connection states come up twice as often as any
      // other single event.
      case 6:
      case 7:
        pc_tx.send(PcEvent::State{kStates[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kStates) - 1)]});
        break;
      case 8:
        pc_tx.send(PcEvent::Candidate{protocol::IceCandidateInit{"candidate:l", "0", 0, {}}});
        break;
      case 9:
        advance(clock, ctx, std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 3000)));
        break;
      case 10:
        reopen_mode = in.ConsumeIntegralInRange<int>(0, 2);
        peer->fail_restart = in.ConsumeBool();
        break;
      case 11:
        transfers->tx.send(TransferSnapshot{});
        break;
      case 12:
        if (in.ConsumeBool()) close_tx.send(std::monostate{});
        break;
      default:
        if (in.ConsumeBool()) fail_tx.send(in.ConsumeRandomLengthString(16));
        break;
    }
    // Lets the supervisor deal with this event before the next is drawn; only what waits for the
    // clock stays pending.
    drain(ctx);
    // The peer may have been given at most 64 candidates more than the host sent one by one: after
    // 3 sent, 67 pass and 68 abort.
    if (peer->added.size() > static_cast<std::size_t>(candidates) + 64) std::abort();
  }
  // Time stands still from here on, so the supervisor has to finish on the close request alone,
  // without waiting for a timer.
  close_tx.send(std::monostate{});
  drain(ctx);
  if (!task.finished()) std::abort();

  std::size_t answered = 0, ended = 0;
  const auto statuses = sink->all();
  for (const auto& s : statuses) {
    answered += std::holds_alternative<status::Answered>(s);
    ended += std::holds_alternative<status::Ended>(s);
  }
  // The count of ended statuses is tested before the last status is read, so an empty list aborts
  // without a call to back().
  if (answered > 1 || ended != 1 || !std::holds_alternative<status::Ended>(statuses.back())) std::abort();
  if (peer->closed != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  run(in);
  return 0;
}
