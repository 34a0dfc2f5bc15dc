// A scripted TURN-over-TCP/TLS relay on 127.0.0.1 (a port the system picks),
// served on a thread of its own, for the viewer's relay tunnels: it accepts
// streams (plain or TLS), records every byte each one brings, and by
// default sends every whole STUN or ChannelData message straight back
// (padding included). A test can instead push bytes (junk too) to every
// stream, close them all, or stall (stop reading and answering).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "tools/local-services/realtime_service.h"

namespace qs::local_services {

class TurnStreamRelay {
 public:
  struct Options {
    std::optional<TlsIdentity> tls;
    bool echo = true;
  };

  static Result<std::unique_ptr<TurnStreamRelay>> start(Options options);
  ~TurnStreamRelay();
  TurnStreamRelay(const TurnStreamRelay&) = delete;
  TurnStreamRelay& operator=(const TurnStreamRelay&) = delete;

  std::uint16_t port() const;

  void set_echo(bool on);
  void set_stalled(bool on);
  void send_all(Bytes bytes);
  void close_all();

  // Streams accepted so far (TLS: handshakes completed) and those still open.
  std::size_t accepted() const;
  std::size_t open_streams() const;
  // What stream `i` (0 for the first) has brought so far.
  Bytes received(std::size_t i) const;
  // Waits (real time, at most `limit`) until `done` holds.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  explicit TurnStreamRelay(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qs::local_services
