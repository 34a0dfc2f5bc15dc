/*
 * Keeps a table of pending name queries and fills two queues, datagrams to send and outcomes,
 * without a socket or clock of its own: the caller passes in the time and the received bytes. A
 * query enters through `resolve` and leaves through an answer in `handle_input`, its deadline in
 * `handle_timeout`, or `cancel`. After these calls the caller drains both queues, then asks
 * `poll_timeout` when to come back. Nothing here locks, so calls must not overlap.
 */
#include "transport/ice/mdns.h"

#include <algorithm>

#include "base/ascii.h"
#include "transport/ice/dns_message.h"

namespace qs::ice {

using error::Error;

bool is_mdns_host_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  // 253 characters fill the 255 bytes a name may take on the wire: each dot becomes a length byte,
  // and the first label's length byte and the closing zero add two.
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  std::size_t labels = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A bare "local" has one label and is refused; "Host.LOCAL." passes.
  return labels >= 2 && ascii_iequal(last, "local");
}

MdnsResolver::MdnsResolver(MdnsConfig config) : config_(std::move(config)) {}

error::Result<MdnsQueryId> MdnsResolver::resolve(std::string_view name, Instant now) {
  if (!is_mdns_host_name(name)) return qs::unexpected(Error::InvalidDnsName(std::string(name)));
  if (queries_.size() >= config_.max_pending) return qs::unexpected(Error::ErrTooManyQuestions());
  std::string plain(name);
  if (plain.ends_with('.')) plain.pop_back();
  const MdnsQueryId id = next_id_++;
  // A second query for a name already being asked rides on the first one's
  // messages; it still gets its own time-out and event.
  const bool asked = std::any_of(queries_.begin(), queries_.end(),
                                 [&](const auto& e) { return dns::same_name(e.second.name, plain); });
  // With a first interval of 1 s and a time-out of 5 s, messages go out at 0, 1 and 3 s; the next
  // would be due at 7 s, so the query fails at 5 s.
  Query q{plain, now + config_.timeout, now + config_.first_retransmit, config_.first_retransmit};
  if (!asked) send_query(q);
  queries_.emplace(id, std::move(q));
  return id;
}

// An unknown id does nothing. Messages and events already queued stay queued.
void MdnsResolver::cancel(MdnsQueryId id) { queries_.erase(id); }

void MdnsResolver::send_query(const Query& q) {
  // One-shot query (RFC 6762 section 5.1) from an ephemeral port: id 0, no
  // flags, A and AAAA of class IN.
  dns::Message m;
  m.questions.push_back({q.name, dns::kTypeA, dns::kClassIn});
  m.questions.push_back({q.name, dns::kTypeAaaa, dns::kClassIn});
  auto bytes = dns::encode_message(m);
  if (!bytes) return;  // cannot happen: the name was checked
  for (const auto& group : config_.groups) transmits_.push_back({group, *bytes});
}

void MdnsResolver::handle_input(Instant, const transport::SocketAddr& from, std::span<const std::uint8_t> datagram) {
  if (queries_.empty()) return;
  const bool from_group_port = std::any_of(config_.groups.begin(), config_.groups.end(),
                                           [&](const auto& g) { return g.port() == from.port(); });
  // Only the port is compared, because a responder answers from its own address and not from the
  // group's.
  if (!from_group_port) return;
  auto message = dns::parse_message(datagram);
  if (!message || !message->is_response()) return;
  // Opcode and response code must be zero for a usable answer.
  if ((message->flags & 0x780F) != 0) return;

  // One response can settle several queries, so each pending query is matched against the whole
  // message.
  for (auto it = queries_.begin(); it != queries_.end();) {
    std::vector<transport::IpAddr> v4, v6;
    for (const auto* section : {&message->answers, &message->additionals}) {
      for (const auto& rec : *section) {
        if (!dns::same_name(rec.name, it->second.name)) continue;
        auto ip = dns::record_address(rec);
        if (!ip) continue;
        auto& list = ip->is_v4() ? v4 : v6;
        if (std::find(list.begin(), list.end(), *ip) == list.end()) list.push_back(*ip);
      }
    }
    if (v4.empty() && v6.empty()) {
      ++it;
      continue;
    }
    // IPv4 addresses come first whatever the record order, which matters to a caller that takes
    // only the front one, as the driver does.
    v4.insert(v4.end(), v6.begin(), v6.end());
    events_.push_back(mdns_event::Resolved{it->first, it->second.name, std::move(v4)});
    it = queries_.erase(it);
  }
}

void MdnsResolver::handle_timeout(Instant now) {
  for (auto it = queries_.begin(); it != queries_.end();) {
    Query& q = it->second;
    // Checked before the resend, so a query that is past both times fails without another message.
    if (now >= q.deadline) {
      events_.push_back(mdns_event::Failed{it->first, q.name, Error::ErrDeadlineExceeded()});
      it = queries_.erase(it);
      continue;
    }
    if (now >= q.next_send) {
      // Queries that share a name share their resends: the first one due
      // sends, and the others' schedules move along with it.
      send_query(q);
      // This loop also reaches `q` itself, and that is what doubles its own interval. A query of
      // the same name that is not yet due keeps its schedule.
      for (auto& [other_id, other] : queries_) {
        if (dns::same_name(other.name, q.name) && now >= other.next_send) {
          other.interval *= 2;
          other.next_send = now + other.interval;
        }
      }
    }
    ++it;
  }
}

std::optional<MdnsTransmit> MdnsResolver::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  MdnsTransmit t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<MdnsEvent> MdnsResolver::poll_event() {
  if (events_.empty()) return std::nullopt;
  MdnsEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// Empty when no query is pending; queued messages and events do not count.
std::optional<Instant> MdnsResolver::poll_timeout() const {
  std::optional<Instant> next;
  for (const auto& [id, q] : queries_) {
    const Instant t = std::min(q.deadline, q.next_send);
    if (!next || t < *next) next = t;
  }
  return next;
}

}  // namespace qs::ice
