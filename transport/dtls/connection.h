// One DTLS 1.2 connection (RFC 6347) with the DTLS-SRTP extension (RFC 5764),
// sans-I/O: it owns no socket, thread or clock. The caller hands it received
// datagrams and the current time, and polls it for datagrams to send, events
// and the next deadline:
//
//   auto conn = dtls::Connection::create(config).value();
//   conn.start(now);
//   for (;;) {
//     auto out = conn.poll_output();
//     if (auto* t = std::get_if<dtls::Transmit>(&out)) send(t->datagram);
//     else if (auto* c = std::get_if<dtls::Connected>(&out)) start_srtp(c->srtp);
//     else if (auto* d = std::get_if<dtls::ApplicationData>(&out)) sctp.handle(d->data);
//     else if (auto* f = std::get_if<dtls::Failed>(&out)) fail(f->error);
//     else if (std::get_if<dtls::Closed>(&out)) ...;
//     else { wait_until(std::get<dtls::Timeout>(out).at); ... }   // nothing more now
//   }
//   // a datagram arrived:   conn.handle_input(now, bytes)
//   // the deadline passed:  conn.handle_timeout(now)
//
// Identity: each connection brings its own certificate (`Certificate`); the
// peer's certificate is accepted only when its fingerprint is one of those
// of the remote session description, and a connection without a remote
// fingerprint is refused at creation. Roles come from the SDP "setup"
// attribute (`negotiate_role`).
//
// Retransmission of lost handshake flights runs on the caller's clock: the
// first retransmission comes `initial_retransmit` after a flight was sent,
// the interval doubles up to `max_retransmit`, and the handshake fails when
// it has not finished `handshake_timeout` after `start`.
//
// Datagrams never exceed `mtu` bytes; handshake messages are fragmented to
// fit and several records share a datagram where they fit. Application data
// (the SCTP association rides on it) goes out one record per `send`, at most
// `max_application_data()` bytes.
//
// Threads: a connection is used by one thread at a time; different
// connections may run on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "transport/dtls/certificate.h"
#include "transport/dtls/setup.h"
#include "transport/dtls/srtp_profile.h"
#include "transport/error.h"

namespace qs::dtls {

struct Config {
  Role role = Role::client;
  // Ours, usually fresh for this connection. None: `create` refuses.
  std::optional<Certificate> certificate;
  // The fingerprints of the remote description; the peer's certificate must
  // match one of them. Empty: `create` refuses.
  std::vector<Fingerprint> remote_fingerprints;
  // Profiles offered (client) or accepted (server), most preferred first.
  std::vector<SrtpProfile> srtp_profiles{SrtpProfile::aead_aes_128_gcm, SrtpProfile::aes128_cm_sha1_80};
  // Without a profile agreed on, the handshake fails (a connection that
  // carries only data channels may switch this off).
  bool require_srtp = true;
  // Largest datagram we send (UDP payload), 300 to 16384.
  std::size_t mtu = 1200;
  Duration initial_retransmit = std::chrono::seconds(1);
  Duration max_retransmit = std::chrono::seconds(8);
  Duration handshake_timeout = std::chrono::seconds(30);
};

enum class State { idle, handshaking, connected, closed, failed };
const char* state_name(State s);

// A datagram to send to the peer.
struct Transmit {
  Bytes datagram;
};
// The handshake finished and the peer's certificate matched.
struct Connected {
  SrtpProfile profile = SrtpProfile::aes128_cm_sha1_80;
  // Keys for the agreed profile; none when no profile was agreed (only
  // possible with `require_srtp` off).
  std::optional<SrtpKeys> srtp;
  // The fingerprint (sha-256) of the certificate the peer presented.
  Fingerprint remote_fingerprint;
};
// Decrypted application data, one record.
struct ApplicationData {
  Bytes data;
};
// The peer ended the connection with close_notify.
struct Closed {};
// The handshake or the connection failed; the connection is dead.
struct Failed {
  error::Error error;
};
// Nothing more to do before `at` (Instant::max() when no deadline is set).
struct Timeout {
  Instant at;
};
using Output = std::variant<Transmit, Connected, ApplicationData, Closed, Failed, Timeout>;

struct Stats {
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagrams_received = 0;
  // Received datagrams dropped before the TLS library saw them (not DTLS,
  // malformed records, or after the end).
  std::uint64_t datagrams_dropped = 0;
  // Handshake flights sent again after their timer ran out.
  std::uint64_t retransmissions = 0;
};

class Connection {
 public:
  // Checks the configuration and prepares the TLS state; nothing is sent
  // before `start`. Errors: `ErrSessionDescriptionNoFingerprint` (no remote
  // fingerprint), `ErrNoSRTPProtectionProfile` (SRTP required but no
  // profile), `OtherDtlsErr` (bad MTU or timing, TLS library set-up).
  static error::Result<Connection> create(Config config);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Begins the handshake: the client sends its first flight; the server
  // starts waiting. A second call fails with `ErrInvalidDTLSStart`.
  error::Result<void> start(Instant now);

  // A datagram from the peer. Datagrams that are not well-formed DTLS (the
  // errors of `read_records`, or `ErrInvalidPacketLength` for a protected
  // record too short for its cipher) are dropped with an error and change
  // nothing, as are datagrams before `start` (`ErrDtlsTransportNotStarted`)
  // and after the end (`ErrConnectionClosed`). Handshake and connection
  // failures are reported as a `Failed` output instead.
  error::Result<void> handle_input(Instant now, ByteView datagram);

  // Runs the timers that are due at `now` (handshake retransmission and
  // time-out). Harmless when nothing is due.
  void handle_timeout(Instant now);

  // The next datagram or event in order, or the next deadline when nothing
  // is pending.
  Output poll_output();

  // Sends one record of application data. Errors: `ErrHandshakeInProgress`
  // before the handshake has finished, `ErrConnectionClosed` after the end,
  // `OtherDtlsErr` for data larger than `max_application_data()`.
  error::Result<void> send(ByteView data);

  // Sends close_notify and ends the connection (no `Closed` output for our
  // own close). Harmless when already ended.
  void close();

  State state() const;
  Role role() const;
  const Fingerprint& local_fingerprint() const;
  // The largest `send` that fits one datagram under the MTU (0 before the
  // handshake has finished).
  std::size_t max_application_data() const;
  Stats stats() const;

  // The implementation (private to connection.cpp).
  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qs::dtls
