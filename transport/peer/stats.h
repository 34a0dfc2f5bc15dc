// A peer connection's statistics report, shaped like the WebRTC statistics
// (W3C webrtc-stats): entries with ids, of a few kinds. The transport entry
// names the selected candidate pair; the pair names its local and remote
// candidates; a candidate gathered through a STUN or TURN server carries
// that server's URL (a relayed one also its relay protocol), which is how a
// session labels the path it found.
//
//   auto report = co_await pc->get_stats();
//   if (auto* pair = report.selected_pair())
//     if (auto* local = report.candidate(pair->local_candidate_id)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qs::peer {

struct TransportStats {
  std::string id = "T01";
  std::optional<std::string> selected_candidate_pair_id;
  std::string ice_state;   // "new", "checking", "connected", ...
  std::string dtls_state;  // "new", "connecting", "connected", "closed", "failed"
  std::string ice_role;    // "controlling" or "controlled"
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  // Transport-wide congestion-control feedback packets.
  std::uint64_t transport_feedback_sent = 0;
  std::uint64_t transport_feedback_received = 0;
  // Datagrams dropped on the way in: undecryptable, malformed, unroutable.
  std::uint64_t datagrams_dropped = 0;
};

struct CandidatePairStats {
  std::string id;
  std::string transport_id = "T01";
  std::string local_candidate_id;
  std::string remote_candidate_id;
  std::string state;  // "frozen", "waiting", "in-progress", "succeeded", "failed"
  bool nominated = false;
  // Seconds; absent before the first answered check.
  std::optional<double> current_round_trip_time;
  double total_round_trip_time = 0;
  std::uint64_t responses_received = 0;
  std::uint64_t requests_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

struct IceCandidateStats {
  std::string id;
  bool remote = false;
  std::string candidate_type;  // "host", "srflx", "prflx", "relay"
  std::optional<std::string> address;
  std::uint16_t port = 0;
  std::string protocol = "udp";
  std::uint32_t priority = 0;
  // The STUN or TURN server the candidate came through ("" for host).
  std::string url;
  // For a relayed candidate: how we reach the relay ("udp").
  std::string relay_protocol;
};

struct OutboundRtpStats {
  std::string id;
  std::uint32_t ssrc = 0;
  std::string kind;  // "audio" or "video"
  std::string mid;
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;  // payload bytes
  std::uint64_t retransmitted_packets_sent = 0;
  std::uint64_t nack_count = 0;  // NACK packets received for this stream
  std::uint64_t pli_count = 0;
  std::uint64_t fir_count = 0;
};

struct InboundRtpStats {
  std::string id;
  std::uint32_t ssrc = 0;
  std::string kind;
  std::string mid;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_received = 0;  // payload bytes
  std::uint64_t nack_count = 0;      // NACK packets we sent for this stream
  std::uint64_t packets_dropped = 0; // the reader did not keep up
};

struct DataChannelTransportStats {
  std::string id = "D01";
  std::uint64_t messages_sent = 0;
  std::uint64_t messages_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

using StatsEntry = std::variant<TransportStats, CandidatePairStats, IceCandidateStats, OutboundRtpStats,
                                InboundRtpStats, DataChannelTransportStats>;

struct StatsReport {
  std::vector<StatsEntry> entries;

  template <class T>
  std::vector<const T*> all() const {
    std::vector<const T*> out;
    for (const auto& e : entries)
      if (auto* t = std::get_if<T>(&e)) out.push_back(t);
    return out;
  }
  const TransportStats* transport() const;
  const CandidatePairStats* pair(const std::string& id) const;
  // The pair the transport entry names as selected.
  const CandidatePairStats* selected_pair() const;
  const IceCandidateStats* candidate(const std::string& id) const;
  const OutboundRtpStats* outbound(std::uint32_t ssrc) const;
  const InboundRtpStats* inbound(std::uint32_t ssrc) const;
};

}  // namespace qs::peer
