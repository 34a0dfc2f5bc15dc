// Two of our peer connections on loopback sockets (ICE, DTLS, SCTP over UDP
// on 127.0.0.1, no STUN server) with one channel opened from the viewer's
// side, run on a two-thread runtime: the real-socket transport of the
// exchange benchmarks, used like `MemoryPair`.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/async.h"
#include "bench/support/datachannel_pair.h"
#include "tests/support/peer_loopback.h"
#include "transport/peer/peer_connection.h"

namespace qs::bench {

// The viewer's channel is created before the offer; the host's arrives once
// the association is up. `ends()` holds null ends when it did not open.
class PeerPair {
 public:
  explicit PeerPair(const std::string& label) {
    viewer_ = make(viewer_side_);
    host_ = make(host_side_);
    if (!viewer_ || !host_) return;
    auto made = rt_.block_on(viewer_->create_data_channel({label, "", {}, std::nullopt}));
    if (!made) return;
    ends_.viewer = *made;
    if (!negotiate()) return;
    std::unique_lock l(host_side_->mu);
    host_side_->cv.wait_for(l, std::chrono::seconds(15), [&] { return host_side_->channel != nullptr; });
    ends_.host = host_side_->channel;
  }
  ~PeerPair() {
    if (viewer_) rt_.block_on(viewer_->close());
    if (host_) rt_.block_on(host_->close());
  }
  PeerPair(const PeerPair&) = delete;
  PeerPair& operator=(const PeerPair&) = delete;

  const Ends& ends() const { return ends_; }
  asio::any_io_executor executor() { return rt_.executor(); }
  template <class T>
  T run(Task<T> task) {
    return rt_.block_on(std::move(task));
  }
  // Waits up to 5 s for `flag` or `done`; the runtime's own threads get there.
  void run_until(const std::atomic<bool>& flag) {
    run_until([&flag] { return flag.load(); });
  }
  void run_until(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  struct Side : peer::EventHandler {
    void on_ice_candidate(const peer::IceCandidateInit& c) override {
      std::shared_ptr<peer::PeerConnection> to;
      {
        std::lock_guard l(mu);
        if (other)
          to = other;
        else
          pending.push_back(c);
      }
      if (to) asio::co_spawn(*io, to->add_ice_candidate(c), asio::detached);
    }
    void on_data_channel(std::shared_ptr<datachannel::DataChannel> ch) override {
      {
        std::lock_guard l(mu);
        channel = std::move(ch);
      }
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    asio::io_context* io = nullptr;
    std::shared_ptr<peer::PeerConnection> other;
    std::vector<peer::IceCandidateInit> pending;
    std::shared_ptr<datachannel::DataChannel> channel;
  };

  std::shared_ptr<peer::PeerConnection> make(std::shared_ptr<Side>& side) {
    side = std::make_shared<Side>();
    side->io = &rt_.context();
    auto made = rt_.block_on(
        peer::PeerConnection::create(rt_.context(), real_clock(), peer::testing::loopback_config(), {}, {}, side));
    return made ? *made : nullptr;
  }

  // Offer from the viewer, answer from the host, then the candidates
  // gathered so far and every later one go across.
  bool negotiate() {
    auto offer = rt_.block_on(viewer_->create_offer());
    if (!offer || !rt_.block_on(viewer_->set_local_description(*offer))) return false;
    if (!rt_.block_on(host_->set_remote_description(*offer))) return false;
    auto answer = rt_.block_on(host_->create_answer());
    if (!answer || !rt_.block_on(host_->set_local_description(*answer))) return false;
    if (!rt_.block_on(viewer_->set_remote_description(*answer))) return false;
    for (auto [from, to] : {std::pair{viewer_side_, host_}, std::pair{host_side_, viewer_}}) {
      std::vector<peer::IceCandidateInit> gathered;
      {
        std::lock_guard l(from->mu);
        from->other = to;
        gathered.swap(from->pending);
      }
      for (const auto& c : gathered) asio::co_spawn(rt_.context(), to->add_ice_candidate(c), asio::detached);
    }
    return true;
  }

  Runtime rt_{2};
  std::shared_ptr<Side> viewer_side_, host_side_;
  std::shared_ptr<peer::PeerConnection> viewer_, host_;
  Ends ends_;
};

}  // namespace qs::bench
