// Test doubles of the viewer's run modes: a line collector standing in for
// a standard stream, and a session start of scripted behaviour.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/detached.hpp>

#include "base/async.h"
#include "base/result.h"
#include "viewer/session/sink.h"
#include "viewer/session/state.h"

namespace qs::viewer::main {

// Whole lines as a stream took them, from any thread.
struct Lines {
  void add(std::string_view line) {
    std::lock_guard l(mu);
    all.emplace_back(line);
  }
  std::vector<std::string> get() {
    std::lock_guard l(mu);
    return all;
  }
  std::mutex mu;
  std::vector<std::string> all;
};

// A session start that reports Connecting, and on its controller's close
// reports Ended("Closed") unless told to stay silent.
struct ScriptedStart {
  // Fails with `failure` instead of starting.
  bool fails = false;
  std::string failure = "could not connect to the Quillstone service";
  // Reports this end right after Connecting.
  std::optional<std::string> ends_at_once;
  bool answers_close = true;
  // One key frame reaches the sink as the session starts.
  bool sends_a_frame = false;

  std::mutex mu;
  int starts = 0;
  std::optional<Options> options;
  std::shared_ptr<Sink> sink;
  std::vector<session::Shared> sessions;
  std::atomic<int> closes{0};

  std::shared_ptr<Sink> started_sink() {
    std::lock_guard l(mu);
    return sink;
  }

  static Task<void> watch_close(Receiver<std::monostate> close, std::shared_ptr<Sink> sink, ScriptedStart* self) {
    (void)co_await close.recv();
    self->closes.fetch_add(1);
    if (self->answers_close) sink->status(Status::Ended{"Closed"});
  }

  Task<Result<Controller>> start(Options o, std::shared_ptr<Sink> s) {
    {
      std::lock_guard l(mu);
      ++starts;
      options = o;
      sink = s;
    }
    if (fails) co_return fail(failure);
    auto shared = session::make_shared_state(std::move(o), session::Start{360, 2000, 30}, s, nullptr);
    s->status(Status::Connecting{});
    if (sends_a_frame) {
      Frame f;
      f.key = true;
      f.nals = {SharedBytes(std::vector<std::uint8_t>{0x65, 1})};
      s->frame(std::move(f));
    }
    if (ends_at_once) s->status(Status::Ended{*ends_at_once});
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, watch_close(std::move(shared.queues.close_signal), s, this), asio::detached);
    Controller c = shared.controller;
    std::lock_guard l(mu);
    sessions.push_back(std::move(shared));
    co_return c;
  }
};

}  // namespace qs::viewer::main
