// The WebSocket client of the realtime channel: TCP, TLS for wss (with SNI
// and a check of the host name or address against the certificate), then the
// client handshake with the standard upgrade headers only.
//
// TLS trusts the public web roots compiled in at build time, never the
// system store; a test adds its own root through TrustRoots. Opening (name
// lookup, TCP, TLS and the WebSocket handshake together) has a time-out on
// the given clock. Pings are answered by the client itself while a read is
// pending. One read and one write may be outstanding at once; all calls
// must come from the executor (a strand) the channel was opened on.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "base/async.h"
#include "base/clock.h"
#include "base/result.h"
#include "transport/signaling/frames.h"

namespace qs::signaling {

struct TrustRoots {
  bool builtin = true;     // the compiled-in public web roots
  std::string extra_pem;   // further roots (tests)
};

// The number of compiled-in roots.
int builtin_root_count();

// A TLS client context (TLS 1.2 and 1.3, peer verified) trusting `roots`,
// for other streams to the same kind of servers (relays).
std::shared_ptr<boost::asio::ssl::context> tls_client_context(const TrustRoots& roots);

struct WsOptions {
  Clock* clock = &real_clock();
  Duration open_timeout = std::chrono::seconds(30);
  TrustRoots roots;
  // The largest incoming message; a longer one fails the read (and the
  // connection) before it is buffered whole. 0: the library's default.
  std::size_t read_message_max = 0;
};

struct WsMessage {
  enum class Kind { text, binary, close, end };
  Kind kind = Kind::text;
  std::string data;
};

class WsChannel {
 public:
  ~WsChannel();
  WsChannel(const WsChannel&) = delete;
  WsChannel& operator=(const WsChannel&) = delete;

  // Fails with the client's error ("timed out" after the time-out).
  static Task<Result<std::unique_ptr<WsChannel>>> open(asio::any_io_executor executor, WsAddress address,
                                                       WsOptions options);

  // One text frame. Fails with the client's error.
  Task<Result<void>> write_text(std::string text);
  // The next message: a text or binary message, a close frame (close), or
  // the end of the stream (end). Fails with the client's error.
  Task<Result<WsMessage>> read();
  // Closes the socket at once, with no closing handshake; pending reads and
  // writes end with an error.
  void drop();

 private:
  struct Impl;
  explicit WsChannel(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qs::signaling
