// Shared by the session task tests: a sink that records what reaches it, a
// reader of what a channel receives, and the data-channel pair's helpers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "base/task_handle.h"
#include "tests/host/session/channels_support.h"
#include "tests/transport/datachannel/async_pair.h"
#include "tests/transport/datachannel/viewer_channels.h"
#include "viewer/session/sink.h"

namespace qs::viewer::session::testing {

// Records what the session tasks deliver, so that a test can look at it while they still run on
// other threads. The sink's callbacks append under one mutex and its readers return copies made
// under it; a test that touches the public vectors directly has to take the same mutex. The
// collector does the like for one data channel: it spawns a coroutine that reads until the channel
// ends and files the texts in a state block both of them own.
class RecordingSink final : public Sink {
 public:
  void frame(Frame f) override {
    std::lock_guard lock(mu);
    frames.push_back(std::move(f));
  }
  void audio(SharedBytes payload, std::uint16_t lost) override {
    std::lock_guard lock(mu);
    audio_packets.emplace_back(std::move(payload), lost);
  }
  void status(Status s) override {
    std::lock_guard lock(mu);
    statuses.push_back(std::move(s));
  }
  void control(const protocol::ControlMessage& m) override {
    std::lock_guard lock(mu);
    controls.push_back(m);
  }

  std::vector<VideoStats> stats() {
    std::lock_guard lock(mu);
    std::vector<VideoStats> out;
    for (const auto& s : statuses)
      if (const auto* v = std::get_if<status::Stats>(&s)) out.push_back(v->stats);
    return out;
  }
  std::vector<std::optional<std::array<double, 3>>> timings() {
    std::lock_guard lock(mu);
    std::vector<std::optional<std::array<double, 3>>> out;
    for (const auto& s : statuses)
      if (const auto* t = std::get_if<status::InputTiming>(&s)) out.push_back(t->timing);
    return out;
  }
  std::vector<protocol::ControlMessage> control_messages() {
    std::lock_guard lock(mu);
    return controls;
  }

  // Guards the four vectors below. The readers above lock it themselves, so calling one while
  // holding it would deadlock.
  std::mutex mu;
  std::vector<Frame> frames;
  std::vector<std::pair<SharedBytes, std::uint16_t>> audio_packets;
  std::vector<Status> statuses;
  std::vector<protocol::ControlMessage> controls;
};

// Waiting on the pair's virtual clock and opening a channel: the host
// channel tests' helpers.
using host::session::testing::open_channel;
using host::session::testing::until;

// Collects the text messages a channel receives, from a task of its own.
class Collector {
 public:
  Collector(datachannel::testing::AsyncPair& p, std::shared_ptr<datachannel::DataChannel> channel) {
    // The coroutine gets its own reference to the state, so the block stays alive even if the
    // reader outlasts this object.
    handle_ = TaskHandle::spawn(p.ctx.get_executor(), read(std::move(channel), state_));
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(state_->mu);
    return state_->texts;
  }
  std::size_t size() {
    std::lock_guard lock(state_->mu);
    return state_->texts.size();
  }
  bool closed() const { return state_->closed.load(); }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> texts;
    std::atomic<bool> closed{false};
  };
  static Task<void> read(std::shared_ptr<datachannel::DataChannel> ch, std::shared_ptr<State> st) {
    for (;;) {
      auto next = datachannel::testing::next_message(ch);
      auto m = co_await std::move(next);
      if (!m) break;
      // Taken after the await and released at the end of each round, so the lock is never held
      // while the coroutine is suspended.
      std::lock_guard lock(st->mu);
      st->texts.emplace_back(m->as_text());
    }
    // Set after the last text is stored: a test that sees closed() true then gets the complete
    // list from texts().
    st->closed = true;
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
  TaskHandle handle_;
};

}  // namespace qs::viewer::session::testing
