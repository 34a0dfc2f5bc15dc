// The data-channel driver: a `Channels` core run on an Asio strand, its
// datagrams carried by a `DatagramTransport` (DTLS in the peer connection, an
// in-memory link in tests), its timers fired by an injectable clock. This is
// the API the peer connection and the sessions use:
//
//   auto conn = Connection::create(executor, clock, transport, config);
//   transport delivers: conn->receive(datagram);
//   auto ch = co_await conn->open({.label = "control"});        // DataChannel
//   co_await (*ch)->send(Message::text("{}"));  // waits while the buffer is full
//   while (auto e = co_await (*ch)->next_event()) ...;          // Open, Message, ...
//   while (auto e = co_await conn->next_event()) ...;           // Connected, a channel, Disconnected
//
// A peer connection learns its DTLS role (and so the parity of its stream
// ids) only when the handshake is settled, but its user opens channels
// before that: `create_unstarted` makes a connection whose channels wait,
// without a stream id, until `start` brings the association up; they are
// then announced in the order they were opened.
//
// Every operation runs on the connection's strand; the handles may be used
// from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/channel.h"
#include "base/clock.h"
#include "transport/datachannel/channels.h"

namespace qs::datachannel {

// Where the association's datagrams go: bytes out. Bytes in arrive through
// `Connection::receive`.
class DatagramTransport {
 public:
  virtual ~DatagramTransport() = default;
  // Hands one datagram to the carrier; never blocks.
  virtual void send(std::vector<uint8_t> datagram) = 0;
};

namespace channel_event {
struct Open {
  friend bool operator==(const Open&, const Open&) = default;
};
struct BufferedAmountLow {
  friend bool operator==(const BufferedAmountLow&, const BufferedAmountLow&) = default;
};
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};
}  // namespace channel_event
using ChannelEvent = std::variant<channel_event::Open, Message, channel_event::BufferedAmountLow, channel_event::Closed>;

struct ConnectionConfig {
  ChannelsConfig channels;
  // An awaited send waits while its channel holds this many bytes or more.
  uint64_t send_buffer_limit = 1 << 20;
  // While a channel's handle holds this many bytes of messages not yet read
  // (each message counting `kReceiveOverhead` more), the channel takes no
  // more from the association: the rest waits in its receive window and the
  // peer is held back. Reading the handle's events lets it go on.
  uint64_t receive_buffer_limit = 1 << 20;
};
inline constexpr uint64_t kReceiveOverhead = 64;

class Connection;
struct ConnectionImpl;
struct ChannelRef;

class DataChannel {
 public:
  DataChannel(std::shared_ptr<ConnectionImpl> connection, std::shared_ptr<ChannelRef> ref, ChannelInfo info,
              Receiver<ChannelEvent> events);

  // The stream id; none while the connection waits for its start.
  std::optional<uint16_t> id() const;
  const std::string& label() const { return info_.label; }
  const std::string& protocol() const { return info_.protocol; }
  const Reliability& reliability() const { return info_.reliability; }
  bool negotiated() const { return info_.negotiated; }

  // Queues one message once the channel holds less than the send-buffer
  // limit, waiting for acknowledgements until it does. Fails when the channel
  // is not open or closes while the send waits.
  Task<Result<void>> send(Message message);
  // The next event; none once the channel has closed and its events are read.
  // A message taken makes room for the next ones (`receive_buffer_limit`).
  Task<std::optional<ChannelEvent>> next_event();
  Task<uint64_t> buffered_amount();
  Task<Result<void>> set_buffered_amount_low_threshold(uint64_t threshold);
  // Resets the stream after what is queued; `Closed` follows.
  void close();

 private:
  std::shared_ptr<ConnectionImpl> connection_;
  std::shared_ptr<ChannelRef> ref_;
  ChannelInfo info_;
  Receiver<ChannelEvent> events_;
};

namespace connection_event {
struct Connected {};
struct Disconnected {
  std::string reason;
};
}  // namespace connection_event
// A channel the peer opened arrives as its handle.
using ConnectionEvent =
    std::variant<connection_event::Connected, std::shared_ptr<DataChannel>, connection_event::Disconnected>;

class Connection {
 public:
  static std::shared_ptr<Connection> create(asio::any_io_executor executor, Clock& clock,
                                            std::shared_ptr<DatagramTransport> transport, ConnectionConfig config);
  // A connection whose association waits for `start`; channels opened
  // meanwhile get their stream ids then. `config.channels` is not used.
  static std::shared_ptr<Connection> create_unstarted(asio::any_io_executor executor, Clock& clock,
                                                      std::shared_ptr<DatagramTransport> transport,
                                                      ConnectionConfig config);
  ~Connection();

  // Brings the association up with the role and sizes now known; a second
  // call is ignored. A channel that cannot get a stream id closes.
  void start(ChannelsConfig channels);

  // One datagram from the transport; any thread.
  void receive(std::vector<uint8_t> datagram);
  Task<Result<std::shared_ptr<DataChannel>>> open(ChannelInit init);
  Task<std::optional<ConnectionEvent>> next_event();
  // Ends the association gracefully (before `start`: closes the waiting
  // channels, and `start` is then ignored).
  void shutdown();
  Task<ChannelsStats> stats();
  // Ends at once what the peer connection closes under it: the association
  // starts its shutdown, every channel hears `Closed`, the connection's
  // events end (no `Disconnected`), and nothing more is sent or reported.
  void close();

 private:
  Connection(std::shared_ptr<ConnectionImpl> impl, Receiver<ConnectionEvent> events);
  std::shared_ptr<ConnectionImpl> impl_;
  Receiver<ConnectionEvent> events_;
};

}  // namespace qs::datachannel
