// Loopback stand-in of the realtime service: a Phoenix-style channel server
// over WebSocket, plain or TLS, on 127.0.0.1 with a port the system picks,
// served on a thread of its own.
//
// It answers joins (with "ok" or a scripted status and response) and
// heartbeats, and relays each "broadcast" frame to the other sockets joined
// to the same topic (never back to the sender). A test can also push any
// text frame (phx_error, phx_close, system, presence, unknown events,
// non-JSON, oversize), pings and close frames to every open socket, drop
// the TCP connections, refuse the handshake, or accept TCP and then stay
// silent. It records every frame it receives, every pong, and the time of
// every connection on the clock it was given.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "protocol/json/wire.h"

namespace qs::local_services {

struct TlsIdentity {
  std::string certificate_pem;  // leaf first, then intermediates
  std::string private_key_pem;
};

struct RealtimeOptions {
  std::optional<TlsIdentity> tls;
  Clock* clock = &real_clock();
};

struct RecordedFrame {
  int connection = 0;  // 1 for the first connection, and so on
  std::string text;
  Instant at{};
};

class RealtimeService {
 public:
  enum class Handshake { accept, refuse, silent };

  static Result<std::unique_ptr<RealtimeService>> start(RealtimeOptions options = {});
  ~RealtimeService();
  RealtimeService(const RealtimeService&) = delete;
  RealtimeService& operator=(const RealtimeService&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (or https with TLS): the realtime `url` setting.
  std::string base_url() const;

  // Scripts for what comes later.
  void set_join_reply(std::string status, protocol::JsonValue response = protocol::JsonValue::object());
  // Off: joins get no reply at all (the channel stays unjoined).
  void set_answer_joins(bool on);
  void set_handshake(Handshake how);
  void set_reply_heartbeats(bool on);

  // Actions on every open WebSocket.
  void send_text(std::string text);
  void send_ping(std::string payload);
  void close_all();  // a close frame
  void drop_all();   // the TCP connection, without a close frame

  // Records.
  std::vector<RecordedFrame> frames() const;
  std::vector<Instant> connect_times() const;
  std::vector<std::string> targets() const;  // handshake request targets
  std::vector<std::string> pongs() const;
  std::size_t open_sockets() const;
  // Waits (real time, at most `limit`) until `done` holds; checked whenever
  // something is recorded.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  explicit RealtimeService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qs::local_services
