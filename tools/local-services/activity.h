// How a virtual-clock test knows that the loopback stand-ins it talks to
// have done their part before it moves time on. A stand-in registers the
// sockets it serves (a request still waiting in one counts as work) and
// holds a `Busy` mark from just before it takes a request off a socket
// until its answer is sent.
//
//   local_services::Activity::Watch watch(fd);        // for the stand-in's life
//   ... wait until fd is readable ...
//   local_services::Activity::Busy busy;              // then take and answer
//
// `quiet()` reads the sockets first and the marks second, so a request is
// always seen either waiting, in hand, or answered.
#pragma once

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace qs::local_services {

class Activity {
 public:
  static Activity& instance() {
    static Activity a;
    return a;
  }

  class Busy {
   public:
    Busy() { instance().busy_.fetch_add(1); }
    ~Busy() { instance().busy_.fetch_sub(1); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
  };

  class Watch {
   public:
    explicit Watch(int fd) : fd_(fd) {
      std::lock_guard lock(instance().mu_);
      instance().fds_.push_back(fd_);
    }
    ~Watch() {
      std::lock_guard lock(instance().mu_);
      auto& fds = instance().fds_;
      if (auto it = std::find(fds.begin(), fds.end(), fd_); it != fds.end()) fds.erase(it);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    int fd_;
  };

  // No request waits in a watched socket and no stand-in holds one.
  bool quiet() const {
    std::vector<pollfd> polls;
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) polls.push_back(pollfd{fd, POLLIN, 0});
    }
    if (!polls.empty() && ::poll(polls.data(), polls.size(), 0) > 0) {
      for (const auto& p : polls)
        if (p.revents & POLLIN) return false;
    }
    return busy_.load() == 0;
  }

 private:
  std::atomic<int> busy_{0};
  mutable std::mutex mu_;
  std::vector<int> fds_;
};

}  // namespace qs::local_services
