// Resolution of remote ".local" host names by multicast DNS (RFC 6762), as
// ICE needs it for candidates that hide their address behind a name. This
// side only asks: it never answers queries and never announces names.
//
// Sans-I/O: the caller starts queries, hands in datagrams from its mDNS
// socket with the time, and takes out datagrams to send, events and the next
// deadline. One query message asks for A and AAAA at once; it is sent again
// after 1 s, 2 s, 4 s ... until the time-out (5 s), when the query fails.
//
// The multicast group is a setting: programs use 224.0.0.251:5353, tests a
// responder of their own on loopback. Answers count only when they come
// from the group's port (RFC 6762 section 6: responses from other ports are
// not multicast DNS) and name a pending query.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "transport/error.h"
#include "transport/socket_addr.h"

namespace qs::ice {

struct MdnsConfig {
  // Where queries go; each query is sent to every entry.
  std::vector<transport::SocketAddr> groups{
      transport::SocketAddr(transport::IpAddr::v4(224, 0, 0, 251), 5353)};
  Duration timeout = std::chrono::seconds(5);
  Duration first_retransmit = std::chrono::seconds(1);
  // Pending queries at most; more fail at once (a peer cannot make us keep
  // an unbounded number of names).
  std::size_t max_pending = 64;
};

using MdnsQueryId = std::uint64_t;

namespace mdns_event {
struct Resolved {
  MdnsQueryId id = 0;
  std::string name;
  // Every address of the answer, IPv4 first, in the order given.
  std::vector<transport::IpAddr> addresses;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};
struct Failed {
  MdnsQueryId id = 0;
  std::string name;
  error::Error error;  // ErrDeadlineExceeded on time-out
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace mdns_event
using MdnsEvent = std::variant<mdns_event::Resolved, mdns_event::Failed>;

struct MdnsTransmit {
  transport::SocketAddr destination;
  std::vector<std::uint8_t> payload;
};

class MdnsResolver {
 public:
  explicit MdnsResolver(MdnsConfig config = {});

  // Starts resolving `name`, which must be a host name under "local"
  // ("4f1e...c2.local"); fails with InvalidDnsName otherwise, and with
  // ErrTooManyQuestions when `max_pending` queries are already running.
  error::Result<MdnsQueryId> resolve(std::string_view name, Instant now);
  // Forgets a query; no event follows for it.
  void cancel(MdnsQueryId id);

  // One datagram received on the mDNS socket from `from`.
  void handle_input(Instant now, const transport::SocketAddr& from, std::span<const std::uint8_t> datagram);
  void handle_timeout(Instant now);

  std::optional<MdnsTransmit> poll_transmit();
  std::optional<MdnsEvent> poll_event();
  std::optional<Instant> poll_timeout() const;

  std::size_t pending() const { return queries_.size(); }

 private:
  struct Query {
    std::string name;
    Instant deadline;  // fails then
    Instant next_send;
    Duration interval;
  };

  void send_query(const Query& q);

  MdnsConfig config_;
  MdnsQueryId next_id_ = 1;
  std::map<MdnsQueryId, Query> queries_;
  std::deque<MdnsTransmit> transmits_;
  std::deque<MdnsEvent> events_;
};

// Whether a name is a host name under "local": labels of 1..63 letters,
// digits and hyphens, at most 255 bytes, the last label "local" in any case.
bool is_mdns_host_name(std::string_view name);

}  // namespace qs::ice
