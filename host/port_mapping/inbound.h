// The inbound probe: does UDP from other networks reach the session port
// without any router mapping? Asked of STUN servers that implement RFC 5780
// (OTHER-ADDRESS, CHANGE-REQUEST), from the session port itself so that the
// router shows the mapping a session would get.
//
// Per server S, two Binding requests: P (plain) and C (with CHANGE-REQUEST
// for another address and port), sent at t0, t0 + 250 ms and t0 + 750 ms
// until answered, the wait for S ending at t0 + 1.25 s:
//   - an answer to C from another address than S's: open;
//   - P answered with a usable OTHER-ADDRESS but no useful answer to C:
//     filtered;
//   - P answered without a usable OTHER-ADDRESS: S cannot tell, next server;
//   - no answer to P: next server.
// `ServerProbe` is that judgement as a sans-I/O core; `probe_inbound` runs
// it over a socket for each server in turn.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "host/port_mapping/messages.h"
#include "host/port_mapping/verdict.h"

namespace qs::host::port_mapping {

inline constexpr Duration kProbeServerWait = std::chrono::milliseconds(1250);
inline constexpr Duration kProbeLimit = std::chrono::milliseconds(2500);

class ServerProbe {
 public:
  enum class Status { Waiting, Verdict, NextServer };
  struct Transmit {
    Bytes bytes;
  };

  // `usable_other`: whether an OTHER-ADDRESS may serve (a public address).
  ServerProbe(SocketAddr server, Instant t0, std::function<bool(const IpAddr&)> usable_other);

  // Requests due now (P and/or C), to send to the server.
  std::vector<Bytes> poll_transmit(Instant now);
  void handle_input(Instant now, const SocketAddr& from, ByteView datagram);
  void handle_timeout(Instant now);
  // The next send time or the end of the wait.
  Instant deadline() const;
  Status status() const { return status_; }
  const std::optional<ProbeVerdict>& verdict() const { return verdict_; }

 private:
  void judge(Instant now);

  SocketAddr server_;
  Instant t0_;
  std::function<bool(const IpAddr&)> usable_other_;
  BindingRequest plain_;
  BindingRequest change_;
  int sends_ = 0;
  std::optional<SocketAddr> p_reported_;
  std::optional<SocketAddr> p_other_;
  bool c_recorded_ = false;
  bool c_useless_ = false;
  SocketAddr c_source_;
  SocketAddr c_reported_;
  Status status_ = Status::Waiting;
  std::optional<ProbeVerdict> verdict_;
};

// Runs the probe from `local` over each server address in turn, within
// kProbeLimit. `woken` ends it early (a session wants the port); so does a
// socket that cannot be bound. None when no server gave a verdict.
Task<std::optional<ProbeVerdict>> probe_inbound(Clock& clock, const SocketAddr& local,
                                                const std::vector<SocketAddr>& servers,
                                                const std::function<bool(const IpAddr&)>& usable_other);

}  // namespace qs::host::port_mapping
