// Shared by the channel-handler tests: waiting on the virtual clock for a
// condition that tasks (and blocking-pool jobs) bring about, and the
// neighbours' display list.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/input/thread.h"
#include "protocol/monitor.h"
#include "base/task_handle.h"
#include "tests/transport/datachannel/async_pair.h"
#include "tests/transport/datachannel/viewer_channels.h"

namespace qs::host::session::testing {

// The display list the tests' neighbours answer: one 1920x1080 main display.
inline std::vector<protocol::MonitorInfo> one_monitor() {
  protocol::MonitorInfo m;
  m.name = "Display 1";
  m.width = 1920;
  m.height = 1080;
  m.primary = true;
  return {m};
}

// Moves virtual time in steps of `step` (1 ms unless a long quiet wait asks
// for more) until `done` holds (at most `limit`); between steps a
// blocking-pool job that is about to finish may post its result. Every timer
// inside a step still fires at its own deadline.
template <class F>
bool until(datachannel::testing::AsyncPair& p, F done, Duration limit = std::chrono::seconds(5),
           Duration step = std::chrono::milliseconds(1)) {
  const Instant end = p.clock.now() + limit;
  while (!done()) {
    if (p.clock.now() >= end) return false;
    p.advance(std::min<Duration>(step, end - p.clock.now()));
    p.ctx.run_one_for(std::chrono::microseconds(100));
  }
  return true;
}

// A channel the viewer (client) opens and the host (server) accepts:
// (viewer end, host end); null ends when either step failed.
inline std::pair<std::shared_ptr<datachannel::DataChannel>, std::shared_ptr<datachannel::DataChannel>> open_channel(
    datachannel::testing::AsyncPair& p, std::string label, datachannel::Reliability reliability = {}) {
  datachannel::ChannelInit init{std::move(label), "", reliability, datachannel::kPriorityNormal, std::nullopt};
  auto opened = p.run(p.client->open(std::move(init)));
  if (!opened) return {};
  auto accepted = p.run(datachannel::testing::accept(p.server, 1));
  if (accepted.size() != 1) return {};
  return {*opened, accepted[0]};
}

// The text messages `channel` receives within `window` of virtual time.
// With `expect`, fewer messages than that at the window's end are waited
// for in real time (up to 30 s) with the virtual clock standing still: a
// message that a blocking-pool job (a real thread) still has to produce is
// due within the window, but a loaded machine may finish the job later than
// the virtual clock passed its end.
inline std::vector<std::string> received(datachannel::testing::AsyncPair& p,
                                         std::shared_ptr<datachannel::DataChannel> channel, Duration window,
                                         Duration step = std::chrono::milliseconds(1), std::size_t expect = 0) {
  std::vector<std::string> out;
  std::mutex mu;
  auto read = [](std::shared_ptr<datachannel::DataChannel> ch, std::vector<std::string>* out,
                 std::mutex* mu) -> asio::awaitable<void> {
    for (;;) {
      auto next = datachannel::testing::next_message(ch);
      auto m = co_await std::move(next);
      if (!m) co_return;
      std::lock_guard lock(*mu);
      out->emplace_back(m->as_text());
    }
  };
  auto reader = TaskHandle::spawn(p.ctx.get_executor(), read(std::move(channel), &out, &mu));
  (void)until(p, [] { return false; }, window, step);
  const auto count = [&] {
    std::lock_guard lock(mu);
    return out.size();
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count() < expect && std::chrono::steady_clock::now() < give_up)
    p.ctx.run_one_for(std::chrono::milliseconds(1));
  reader.abort();
  p.advance(std::chrono::milliseconds(1));
  std::lock_guard lock(mu);
  return out;
}

// The input thread's queue, read by the test.
struct FakeInputThread {
  explicit FakeInputThread(std::size_t capacity = 512) {
    auto [tx, rx] = input::make_command_channel<input::InputCommand>(capacity);
    handle.emplace(input::InputHandle{std::move(tx), std::make_shared<std::atomic<std::uint64_t>>(0)});
    commands.emplace(std::move(rx));
  }
  // Everything queued so far.
  std::vector<input::InputCommand> drain() {
    std::vector<input::InputCommand> out;
    while (auto c = commands->try_recv()) out.push_back(std::move(*c));
    return out;
  }
  std::optional<input::InputHandle> handle;
  std::optional<input::CommandReceiver<input::InputCommand>> commands;
};

}  // namespace qs::host::session::testing
