// One side of a test session on the Asio driver: records what the driver
// reports (candidates, gathering, states, data) under a lock, can trickle
// its candidates to another side, and waits for conditions on them.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/ice/driver.h"

namespace qs::ice::testing {

// An io_context run by one thread of its own for the object's lifetime.
struct IoThread {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~IoThread() {
    work.reset();
    io.stop();
    thread.join();
  }
};

struct DriverSide {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<State> states;
  std::vector<event::LocalCandidate> candidates;
  std::vector<std::string> data;
  bool gathered = false;
  std::unique_ptr<IceDriver> driver;
  DriverSide* other = nullptr;  // trickles candidates to it when set
  std::vector<std::string> rejected;  // trickled lines `other` refused

  bool connected() const { return !states.empty() && states.back() == State::Connected; }

  DriverCallbacks callbacks() {
    DriverCallbacks cb;
    cb.on_candidate = [this](const event::LocalCandidate& c) {
      {
        std::lock_guard l(mu);
        candidates.push_back(c);
      }
      if (other && other->driver && !other->driver->add_remote_candidate(c.candidate.to_line())) {
        std::lock_guard l(mu);
        rejected.push_back(c.candidate.to_line());
      }
    };
    cb.on_gathering_complete = [this] { update([&] { gathered = true; }); };
    cb.on_state = [this](State s) { update([&] { states.push_back(s); }); };
    cb.on_data = [this](ByteView d) { update([&] { data.emplace_back(d.begin(), d.end()); }); };
    return cb;
  }

  // The candidate lines gathered so far.
  std::vector<std::string> lines() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& c : candidates) out.push_back(c.candidate.to_line());
    return out;
  }

  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }

 private:
  template <class F>
  void update(F f) {
    std::lock_guard l(mu);
    f();
    cv.notify_all();
  }
};

}  // namespace qs::ice::testing
