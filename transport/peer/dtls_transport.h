// The DTLS transport of a peer connection: one `dtls::Connection` run on the
// connection's strand, its datagrams carried on the ICE-selected path, its
// application data carrying the SCTP association of the data channels (it is
// the `DatagramTransport` the data channels write to), its handshake keys
// handed to SRTP.
//
//   ICE datagram (DTLS by its first byte) -> receive() -> dtls::Connection
//                                                          | ApplicationData
//   data channels -> send() (DatagramTransport) ---------->| -> on_application_data
//   dtls::Connection Transmit -> send_datagram (ICE) <-----+ -> on_connected (SRTP keys)
//
// Early records: the peer may finish ICE and send its ClientHello before we
// have applied its description and started our side (the answerer's
// handshake often races the offerer's answer). Datagrams that arrive before
// `start` are kept, up to `kMaxEarlyDatagrams` datagrams and
// `kMaxEarlyBytes` bytes, and given to the connection when it starts, so
// the handshake does not wait for the peer's retransmission. Application
// data written before the handshake has finished waits likewise (up to
// `kMaxWaitingRecords`; the SCTP association resends what is dropped).
//
// Every method may be called from any thread; the work runs on the executor
// given at creation (a strand), and the callbacks run there.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "transport/datachannel/connection.h"
#include "transport/dtls/connection.h"

namespace qs::peer {

struct DtlsCallbacks {
  // A datagram for the peer (sent on the selected ICE pair).
  std::function<void(Bytes)> send_datagram;
  std::function<void(const dtls::Connected&)> on_connected;
  // One record of application data (an SCTP packet).
  std::function<void(Bytes)> on_application_data;
  std::function<void(const error::Error&)> on_failed;
  // The peer sent close_notify.
  std::function<void()> on_closed;
};

struct DtlsTransportStats {
  dtls::State state = dtls::State::idle;
  std::uint64_t early_datagrams_kept = 0;
  std::uint64_t early_datagrams_dropped = 0;
  std::uint64_t records_sent = 0;
  std::uint64_t records_received = 0;
  std::uint64_t bytes_sent = 0;      // application data
  std::uint64_t bytes_received = 0;  // application data
  dtls::Stats connection;
};

class DtlsTransport final : public datachannel::DatagramTransport,
                            public std::enable_shared_from_this<DtlsTransport> {
 public:
  static constexpr std::size_t kMaxEarlyDatagrams = 32;
  static constexpr std::size_t kMaxEarlyBytes = 64 * 1024;
  static constexpr std::size_t kMaxWaitingRecords = 256;

  // `executor` should be a strand: every step of the transport runs there.
  static std::shared_ptr<DtlsTransport> create(asio::any_io_executor executor, Clock& clock, DtlsCallbacks callbacks);
  ~DtlsTransport() override;

  // Creates the connection with `config` and begins the handshake; the
  // datagrams kept so far go in first. A failure to create it is reported
  // through `on_failed`. A second call is ignored.
  void start(dtls::Config config);
  // A DTLS datagram from the peer.
  void receive(Bytes datagram);
  // One record of application data (the data channels' SCTP packets).
  void send(std::vector<std::uint8_t> datagram) override;
  // Sends close_notify; nothing is reported afterwards.
  void close();
  // A snapshot, safe from any thread.
  DtlsTransportStats stats() const;

  struct Impl;

 private:
  explicit DtlsTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qs::peer
