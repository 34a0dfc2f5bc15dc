// A UDP relay for tests that puts an impaired path between a client and a
// target on loopback, each direction through its own impairment model, on a
// thread of its own:
//
//   client --> [listen socket] --(up model)--> [upstream socket] --> target
//   client <-- [listen socket] <-(down model)- [upstream socket] <-- target
//
// The client is whoever last sent to the listen address; the target sees
// the relay's upstream address as its peer. Only loopback addresses are
// accepted, for the target and for the relay's own sockets. Settings can be
// changed while it runs (a rate cap that comes and goes).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "base/result.h"
#include "tools/impair/impairment.h"
#include "transport/socket_addr.h"

namespace qs::impair {

struct RelayOptions {
  transport::SocketAddr target;
  Impairment up;    // client -> target
  Impairment down;  // target -> client
  std::uint64_t seed = 1;  // the down direction uses seed + 1
};

struct RelayCounters {
  std::uint64_t up_received = 0;
  std::uint64_t up_sent = 0;
  std::uint64_t down_received = 0;
  std::uint64_t down_sent = 0;
};

class UdpRelay {
 public:
  // Told of every datagram the relay takes in: its direction and whether the
  // model let it through (a test's tap: which packets were lost, which came
  // again). Called on the relay's thread under its lock: it must not call
  // the relay.
  using Observer = std::function<void(bool up, std::span<const std::uint8_t> bytes, bool admitted)>;

  // Binds both sockets on the target's loopback family and starts the thread.
  static Result<std::unique_ptr<UdpRelay>> start(const RelayOptions& options);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  transport::SocketAddr listen_address() const { return listen_addr_; }
  transport::SocketAddr upstream_address() const { return upstream_addr_; }

  void set_up(const Impairment& settings);
  void set_down(const Impairment& settings);
  void set_observer(Observer observer);
  RelayCounters counters() const;
  ImpairmentStats up_stats() const;
  ImpairmentStats down_stats() const;

  // Stops the thread; datagrams still held are dropped. Idempotent.
  void stop();

 private:
  struct Impl;
  explicit UdpRelay(std::unique_ptr<Impl> impl);
  void run();

  std::unique_ptr<Impl> impl_;
  transport::SocketAddr listen_addr_;
  transport::SocketAddr upstream_addr_;
  std::thread thread_;
};

}  // namespace qs::impair
