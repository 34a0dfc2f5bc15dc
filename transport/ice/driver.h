// Runs an ICE `Agent` on real UDP sockets with Boost.Asio: binds the bind
// list (the caller's socket hook sees every socket right after its bind,
// to set buffer sizes or register it, and again before it closes), feeds
// received datagrams and timer expiries to the agent, sends what it asks,
// hands the datagrams that are not ICE's to `on_data`, and sends the upper
// layer's datagrams on the selected pair. With `DriverOptions::mdns` it
// also resolves the multicast-DNS names of remote candidates, from a socket
// of its own that the socket hook does not see.
//
//   asio::io_context io;
//   IceDriver ice(io, config, hook, callbacks);
//   ice.set_remote_credentials(...); ice.add_remote_candidate(line);
//   ice.start();                      // gathering; candidates come to on_candidate
//   ice.send(bytes);                  // once on_state reported connected
//
// Every method may be called from any thread. Callbacks run on a thread of
// the io_context (or on the thread of the method call that caused them),
// one at a time and in the order the agent reported them; they may call
// the driver again, and must not block.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transport/ice/agent.h"
#include "transport/ice/mdns.h"

namespace boost::asio {
class io_context;
}

namespace qs::ice {

// Runs with the driver's lock held: a hook must not call the driver.
struct SocketHook {
  // Right after the bind; `fd` is the socket's descriptor.
  std::function<void(int fd, const transport::SocketAddr& local)> on_open;
  // Just before the socket closes.
  std::function<void(int fd, const transport::SocketAddr& local)> on_close;
};

struct DriverCallbacks {
  std::function<void(const event::LocalCandidate&)> on_candidate;
  std::function<void()> on_gathering_complete;
  std::function<void(State)> on_state;
  std::function<void(const event::SelectedPair&)> on_selected_pair;
  // A remote candidate names a multicast-DNS host; answer with `resolved`.
  // Not called when the driver resolves names itself (`DriverOptions::mdns`);
  // with neither, such candidates are dropped.
  std::function<void(const std::string& hostname)> on_resolve;
  // A datagram for the layer above (DTLS, SRTP, ...).
  std::function<void(ByteView)> on_data;
};

struct DriverOptions {
  // Host candidates of a wildcard bind include loopback addresses (tests on
  // one machine); otherwise loopback and link-local addresses are left out.
  bool loopback_candidates = false;
  // Resolve the ".local" names of remote candidates by multicast DNS: one
  // query for A and AAAA to each of `mdns->groups`, sent again after 1 s,
  // 2 s ..., and the candidate dropped when no answer names it within
  // `mdns->timeout` (5 s). Programs set `MdnsConfig{}` (the group
  // 224.0.0.251:5353); tests point the groups at a responder on loopback.
  // Unset: names go to `on_resolve`.
  std::optional<MdnsConfig> mdns;
};

class IceDriver {
 public:
  IceDriver(boost::asio::io_context& io, AgentConfig config, SocketHook hook, DriverCallbacks callbacks,
            DriverOptions options = {});
  ~IceDriver();
  IceDriver(const IceDriver&) = delete;
  IceDriver& operator=(const IceDriver&) = delete;

  Credentials local_credentials() const;
  bool controlling() const;
  State state() const;

  // Opens the sockets and starts gathering.
  error::Result<void> start();
  error::Result<void> set_remote_credentials(Credentials remote);
  error::Result<void> add_remote_candidate(std::string_view line);
  void end_of_remote_candidates();
  void resolved(const std::string& hostname, std::optional<transport::IpAddr> ip);
  Credentials restart();
  error::Result<void> send(ByteView data);
  Stats stats() const;
  // Closes the agent and the sockets; no callback runs afterwards.
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qs::ice
