// A TURN client over UDP (RFC 8656): one allocation on one TURN server, the
// permissions and channels on it, and the data relayed through it.
//
// Sans-I/O, like the other protocol cores: the caller hands in the datagrams
// its socket received (with the time) and takes out datagrams for the
// server, events and the next deadline. It never reads a clock or a socket.
//
//   TurnClient turn(config);
//   turn.allocate(now);
//   loop: send every poll_transmit(); handle poll_event();
//         on a datagram: turn.handle_input(now, from, bytes) (false: not ours);
//         at poll_timeout(): turn.handle_timeout(now)
//
// Life of the allocation:
//
//   Idle --allocate--> Allocating --success--> Allocated --close--> Closing --> Closed
//                          |                      |
//                          +------ failure -------+--> Failed (event Failed / Lost)
//
// Allocating sends Allocate without credentials first; the server's 401
// gives realm and nonce, and the request goes again with the long-term
// credential (USERNAME, REALM, NONCE, MESSAGE-INTEGRITY with the key
// MD5(username:realm:password)). A 438 (stale nonce) to any request takes
// the new nonce and sends the request again. Allocated refreshes the
// allocation before it expires, refreshes each permission every 4 minutes
// (they last 5) and each channel binding every 5 minutes (they last 10).
// Close sends Refresh with lifetime 0.
//
// Data to a peer goes as ChannelData once the peer's channel is bound, and
// as a Send indication before that; data from the server arrives as Data
// indications or ChannelData and comes out as `Data` events. Data from a
// peer without a permission is dropped.
//
// Requests are retransmitted over UDP as RFC 8489 says: first after the RTO
// (500 ms), doubling, at most 7 sends, the last answered within 16 RTOs.
// Successful responses to authenticated requests must carry a valid
// MESSAGE-INTEGRITY; responses that do not are ignored as forgeries.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "transport/error.h"
#include "transport/socket_addr.h"

namespace qs::ice {

struct TurnConfig {
  transport::SocketAddr server;  // the resolved address of the server
  std::string url;               // the ICE server URL it came from, for statistics
  std::string username;
  std::string password;
  // Requested allocation lifetime; the server decides what it grants.
  std::chrono::seconds lifetime{600};
  // Ask for an IPv6 relayed address instead of IPv4.
  bool ipv6_relay = false;
  // Retransmission of requests (RFC 8489 section 6.2.1).
  Duration rto = std::chrono::milliseconds(500);
  int max_sends = 7;
  int last_wait_rtos = 16;
  // Permissions last 300 s on the server; channels 600 s.
  Duration permission_refresh = std::chrono::minutes(4);
  Duration channel_refresh = std::chrono::minutes(5);
  // Consecutive 438 answers to one request before it fails.
  int max_stale_nonce = 3;
  // Text of the SOFTWARE attribute; empty for none.
  std::string software;
};

enum class TurnState : std::uint8_t { Idle, Allocating, Allocated, Closing, Closed, Failed };
std::string_view to_string(TurnState state);

namespace turn_event {
struct Allocated {
  transport::SocketAddr relayed;
  transport::SocketAddr mapped;  // our address as the server saw it
  std::chrono::seconds lifetime{0};
  friend bool operator==(const Allocated&, const Allocated&) = default;
};
// The allocation could not be made.
struct Failed {
  error::Error error;
  friend bool operator==(const Failed&, const Failed&) = default;
};
// The allocation was refreshed with this lifetime.
struct Refreshed {
  std::chrono::seconds lifetime{0};
  friend bool operator==(const Refreshed&, const Refreshed&) = default;
};
// A working allocation ended without being closed (refresh refused or
// never answered before it expired).
struct Lost {
  error::Error error;
  friend bool operator==(const Lost&, const Lost&) = default;
};
struct PermissionCreated {
  transport::IpAddr peer;
  friend bool operator==(const PermissionCreated&, const PermissionCreated&) = default;
};
struct PermissionFailed {
  transport::IpAddr peer;
  error::Error error;
  friend bool operator==(const PermissionFailed&, const PermissionFailed&) = default;
};
struct ChannelBound {
  transport::SocketAddr peer;
  std::uint16_t channel = 0;
  friend bool operator==(const ChannelBound&, const ChannelBound&) = default;
};
struct ChannelBindFailed {
  transport::SocketAddr peer;
  std::uint16_t channel = 0;
  error::Error error;
  friend bool operator==(const ChannelBindFailed&, const ChannelBindFailed&) = default;
};
// Data relayed from a peer.
struct Data {
  transport::SocketAddr peer;
  std::vector<std::uint8_t> data;
  bool via_channel = false;
  friend bool operator==(const Data&, const Data&) = default;
};
// The allocation was released (or the server stopped answering while it
// was being released).
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};
}  // namespace turn_event

using TurnEvent = std::variant<turn_event::Allocated, turn_event::Failed, turn_event::Refreshed, turn_event::Lost,
                               turn_event::PermissionCreated, turn_event::PermissionFailed,
                               turn_event::ChannelBound, turn_event::ChannelBindFailed, turn_event::Data,
                               turn_event::Closed>;

struct TurnTransmit {
  transport::SocketAddr destination;  // always the server
  std::vector<std::uint8_t> payload;
};

struct TurnStats {
  std::string url;
  TurnState state = TurnState::Idle;
  std::optional<transport::SocketAddr> relayed;
  std::optional<transport::SocketAddr> mapped;
  std::optional<Instant> expires;
  std::size_t permissions = 0;  // installed
  std::size_t channels = 0;     // bound
  std::uint64_t requests_sent = 0;      // retransmissions included
  std::uint64_t data_sent = 0;          // payload bytes to peers
  std::uint64_t data_received = 0;      // payload bytes from peers
};

class TurnClient {
 public:
  explicit TurnClient(TurnConfig config);
  ~TurnClient();
  TurnClient(TurnClient&&) noexcept;
  TurnClient& operator=(TurnClient&&) noexcept;

  // Starts the allocation; only once (later calls fail with
  // ErrOneAllocateOnly).
  error::Result<void> allocate(Instant now);
  // Asks the server to let `peer`'s datagrams through (Allocated only).
  // Asking again for an installed or pending permission does nothing.
  error::Result<void> create_permission(const transport::IpAddr& peer, Instant now);
  // Binds a channel to `peer` (which also installs its permission) and
  // returns the channel number; the same peer keeps its number.
  error::Result<std::uint16_t> bind_channel(const transport::SocketAddr& peer, Instant now);
  // Relays `data` to `peer`: ChannelData when its channel is bound, a Send
  // indication otherwise. Fails when there is no allocation or the data
  // does not fit one message.
  error::Result<void> send(const transport::SocketAddr& peer, std::span<const std::uint8_t> data, Instant now);
  // Releases the allocation (Refresh with lifetime 0). Without an
  // allocation the client just ends up Closed.
  void close(Instant now);

  // A datagram received from `from`. Returns false when it is not for this
  // client (not from its server, or not TURN), so the caller can hand it on.
  bool handle_input(Instant now, const transport::SocketAddr& from, std::span<const std::uint8_t> datagram);
  void handle_timeout(Instant now);

  std::optional<TurnTransmit> poll_transmit();
  std::optional<TurnEvent> poll_event();
  std::optional<Instant> poll_timeout() const;

  TurnState state() const;
  std::optional<transport::SocketAddr> relayed_address() const;
  const std::string& url() const;
  const transport::SocketAddr& server() const;
  TurnStats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qs::ice
