// The peer connection's media paths and the datagram demultiplexer:
//
//   send:    RtpSender::write_rtp -> chain (write) -> poll_write -> SRTP -> ICE
//   receive: ICE datagram -> first byte (RFC 7983):
//              STUN     consumed by the ICE agent before it gets here
//              DTLS     -> the DTLS transport
//              RTP      -> SRTP -> chain (read) -> the remote track's queue
//              RTCP     -> SRTCP -> chain (read); what the stages answer
//                          (NACK resends, reports, feedback) goes out
//   timers:  the chain's deadline on the connection's clock
#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "base/ascii.h"
#include "base/log.h"
#include "transport/ice/demux.h"
#include "transport/peer/connection_impl.h"
#include "transport/sdp/text.h"

namespace qs::peer {

namespace {

// Moves RTP and RTCP between the application and the ICE path, with the interceptor chain on the
// inside and SRTP on the outside. Sends are posted to the connection's strand and written to the
// chain; whatever the chain hands out is serialized, protected and sent. Received datagrams are
// sorted by kind, unprotected and parsed before the chain reads them, and RTP then goes to a queue
// per SSRC. Both directions need the SRTP contexts that exist once DTLS has connected, and a local
// track must first be bound from the answer. Each write, read or timeout is followed by draining
// the chain, which also rearms its timer.
std::string mime_of(std::string_view kind, std::string_view name) { return fmt::format("{}/{}", kind, name); }

// Takes the kind from the section and the rest from the codec, so "video" and "H264" give
// "video/H264". Feedback arrives as text and is split back into type and parameter.
CodecParameters codec_of(const sdp::MediaSection& m, const sdp::Codec& c) {
  CodecParameters p;
  p.mime_type = mime_of(m.kind, c.name);
  p.payload_type = c.payload_type;
  p.clock_rate = c.clock_rate;
  p.channels = c.channels;
  p.sdp_fmtp_line = c.fmtp.value_or("");
  for (const auto& f : c.feedback) p.rtcp_feedback.push_back(feedback_from(f));
  return p;
}

// Compares the bare encoding name found in a section, without the kind; `flush_reads` has only the
// full MIME type and compares that instead.
bool is_flexfec(std::string_view name) { return ascii_iequal(name, "flexfec-03"); }

// Describes one stream to the interceptor chain. Both callers pass a section of the answer, so the
// payload types and extension ids are the negotiated ones.
rtp::StreamInfo stream_info(const sdp::MediaSection& m, const sdp::Codec& c, uint32_t ssrc) {
  rtp::StreamInfo info;
  info.ssrc = ssrc;
  info.payload_type = c.payload_type;
  info.mime_type = mime_of(m.kind, c.name);
  info.clock_rate = c.clock_rate;
  info.channels = c.channels;
  info.sdp_fmtp_line = c.fmtp.value_or("");
  for (const auto& f : c.feedback) info.rtcp_feedback.push_back(feedback_from(f));
  for (const auto& e : m.extmaps) {
    // The id is narrowed to one byte, so ids outside 1 to 255 are left out; 256 would otherwise
    // turn into 0.
    if (e.id >= 1 && e.id <= 255) info.header_extensions.push_back({e.uri, uint8_t(e.id)});
  }
  for (const auto& fc : m.codecs) {
    // If the section lists several FlexFEC codecs, the last one wins. Only the payload type is set
    // here; `bind_streams` adds the repair SSRC for our own streams.
    if (is_flexfec(fc.name)) info.payload_type_fec = fc.payload_type;
  }
  return info;
}

// Whether the side that wrote `m` sends in it.
bool writer_sends(const sdp::MediaSection& m) { return sdp::sends(m.direction.value_or(sdp::Direction::SendRecv)); }

}  // namespace

// ---------------------------------------------------------------- handles

RtpSender::RtpSender(std::shared_ptr<ConnectionImpl> connection, TrackLocal track)
    : connection_(std::move(connection)), track_(std::move(track)) {}

// The repair SSRC comes from the settled parameters, not from the track, so it is listed only
// after `bind_streams` has found FlexFEC in the answer.
std::vector<uint32_t> RtpSender::ssrcs() const {
  std::vector<uint32_t> out{track_.ssrc};
  auto p = parameters();
  if (p.fec_ssrc) out.push_back(*p.fec_ssrc);
  return out;
}

// Returns a copy made under the lock, because `bind_streams` replaces the parameters on the strand
// while the caller may be on another thread.
SenderParameters RtpSender::parameters() const {
  std::lock_guard lock(mu_);
  return parameters_;
}

void RtpSender::set_parameters(SenderParameters p) {
  std::lock_guard lock(mu_);
  parameters_ = std::move(p);
}

// Success means only that the packet was queued for the strand. The connection may close in
// between, so `ConnectionImpl::write_rtp` checks again there, and an error found that late does
// not reach the caller.
Result<void> RtpSender::write_rtp(rtp::Packet packet) {
  if (connection_->public_state.load() == PeerConnectionState::Closed) return fail("the peer connection is closed");
  auto impl = connection_;
  auto ssrc = track_.ssrc;
  // The transceivers belong to the strand, so the track is looked up there. The closure holds the
  // connection until it has run.
  asio::post(impl->strand, [impl, ssrc, p = std::move(packet)]() mutable {
    for (const auto& t : impl->transceivers) {
      // Matched by the sender's track SSRC and not by the packet header, so a packet carrying the
      // track's repair SSRC finds the same track.
      if (t.track && t.track->ssrc == ssrc) {
        (void)impl->write_rtp(*t.track, std::move(p));
        return;
      }
    }
  });
  return {};
}

namespace {

// RTCP handed to the connection's strand, for senders and receivers alike.
Result<void> post_rtcp(const std::shared_ptr<ConnectionImpl>& impl, rtp::rtcp::Compound packets) {
  // An early refusal for the caller; `ConnectionImpl::write_rtcp` repeats the check on the strand,
  // where the answer cannot change under it.
  if (impl->public_state.load() == PeerConnectionState::Closed) return fail("the peer connection is closed");
  asio::post(impl->strand, [impl, p = std::move(packets)]() mutable { (void)impl->write_rtcp(std::move(p)); });
  return {};
}

}  // namespace

Result<void> RtpSender::write_rtcp(rtp::rtcp::Compound packets) { return post_rtcp(connection_, std::move(packets)); }

Result<void> PeerConnection::write_rtcp(rtp::rtcp::Compound packets) { return post_rtcp(impl_, std::move(packets)); }

// ---------------------------------------------------------------- stats report

const TransportStats* StatsReport::transport() const {
  // `stats_report` puts one transport entry into each report, so the front one is that entry. A
  // report without entries gives null.
  auto all_transports = all<TransportStats>();
  return all_transports.empty() ? nullptr : all_transports.front();
}

const CandidatePairStats* StatsReport::pair(const std::string& id) const {
  for (const auto* p : all<CandidatePairStats>())
    if (p->id == id) return p;
  return nullptr;
}

// Follows the transport entry's pair id to the pair entry. Null before ICE has selected a pair,
// and also when the id names no pair in this report.
const CandidatePairStats* StatsReport::selected_pair() const {
  const auto* t = transport();
  if (!t || !t->selected_candidate_pair_id) return nullptr;
  return pair(*t->selected_candidate_pair_id);
}

const IceCandidateStats* StatsReport::candidate(const std::string& id) const {
  for (const auto* c : all<IceCandidateStats>())
    if (c->id == id) return c;
  return nullptr;
}

const OutboundRtpStats* StatsReport::outbound(uint32_t ssrc) const {
  for (const auto* o : all<OutboundRtpStats>())
    if (o->ssrc == ssrc) return o;
  return nullptr;
}

const InboundRtpStats* StatsReport::inbound(uint32_t ssrc) const {
  for (const auto* i : all<InboundRtpStats>())
    if (i->ssrc == ssrc) return i;
  return nullptr;
}

// ---------------------------------------------------------------- negotiation

// Settles each sending track's parameters from the answer and binds it to
// the chain; remote streams bind when their first packet comes.
void ConnectionImpl::bind_streams() {
  // The answer holds the final codecs and directions, whichever side wrote it. `negotiate` calls
  // this only when both descriptions are set, so both may be dereferenced.
  const auto& answer = local_type == SdpType::Answer ? *local : *remote;
  bool we_answered = local_type == SdpType::Answer;
  for (auto& t : transceivers) {
    if (!t.track || !t.send || t.mid.empty()) continue;
    const auto* m = answer.section(t.mid);
    if (!m || m->is_rejected()) continue;
    // Our answer says whether we send; to our offer, the peer's answer says
    // whether it receives.
    auto dir = m->direction.value_or(sdp::Direction::SendRecv);
    // If we offered and the peer answers recvonly, it receives, so we bind; if it answers
    // sendonly, the track is skipped. If we answered, our own sendonly lets the track through.
    if (we_answered ? !sdp::sends(dir) : !sdp::receives(dir)) continue;
    SenderParameters params;
    params.negotiated = true;
    params.mid = t.mid;
    params.ssrc = t.track->ssrc;
    const sdp::Codec* chosen = nullptr;
    bool fec = false;
    for (const auto& c : m->codecs) {
      params.codecs.push_back(codec_of(*m, c));
      // Takes the first codec, in the answer's order, that has the track's MIME type and clock
      // rate. Format parameters are not compared, so of two H264 entries that differ only in fmtp
      // the earlier one is chosen.
      if (!chosen && ascii_iequal(mime_of(m->kind, c.name), t.track->codec.mime_type) &&
          c.clock_rate == t.track->codec.clock_rate)
        chosen = &c;
      fec = fec || is_flexfec(c.name);
    }
    for (const auto& e : m->extmaps) {
      if (e.id >= 1 && e.id <= 255) params.header_extensions.push_back({e.uri, uint8_t(e.id)});
    }
    // The repair stream needs both sides: an SSRC drawn in `add_track` and a FlexFEC codec that is
    // still in the answer.
    if (fec && t.track->fec_ssrc) params.fec_ssrc = t.track->fec_ssrc;
    // The transceiver holds its sender weakly, since the sender owns a pointer to the connection
    // and a strong one back would form a cycle. If the application dropped the sender, the stream
    // is still bound below.
    if (auto sender = t.sender.lock()) sender->set_parameters(params);
    // Parameters are refreshed at each negotiation, but the chain is told of a stream once;
    // `bound` keeps a later round from binding it again.
    if (!chosen || t.bound) continue;
    auto info = stream_info(*m, *chosen, t.track->ssrc);
    if (params.fec_ssrc) info.ssrc_fec = params.fec_ssrc;
    chain->bind_local_stream(info);
    t.bound = info;
    // This entry is more than statistics: `write_rtp` takes its presence as the sign that the
    // track has been negotiated.
    auto& o = outbound[t.track->ssrc];
    o.stats.id = fmt::format("OT{}", t.track->ssrc);
    o.stats.ssrc = t.track->ssrc;
    o.stats.kind = sdp::to_string(t.kind);
    o.stats.mid = t.mid;
  }
}

// The stream of a received packet: known, or bound now when the peer's
// description places its SSRC or payload type in a section it sends in.
RemoteStream* ConnectionImpl::remote_stream(uint32_t ssrc, uint8_t payload_type) {
  if (auto it = remote_streams.find(ssrc); it != remote_streams.end()) return &it->second;
  // The limit bounds the queues and tracks that new SSRCs can create. Streams already known are
  // found above and go on working when it is reached.
  if (!negotiated || remote_streams.size() >= 64) return nullptr;
  const auto& answer = local_type == SdpType::Answer ? *local : *remote;
  const sdp::MediaSection* found = nullptr;
  for (const auto& m : remote->media) {
    if (!m.is_rtp() || m.is_rejected() || !writer_sends(m)) continue;
    auto ids = m.ssrc_ids();
    // An SSRC line is the surest match and is tried over all sections first, because bundled
    // sections of one kind may share a payload type.
    if (std::find(ids.begin(), ids.end(), ssrc) != ids.end()) {
      found = &m;
      break;
    }
  }
  if (!found) {
    // No ssrc lines: the first sending section that has the payload type.
    for (const auto& m : remote->media) {
      if (m.is_rtp() && !m.is_rejected() && writer_sends(m) && m.codec(payload_type)) {
        found = &m;
        break;
      }
    }
  }
  // The mid links the peer's section to its counterpart in the answer. When the peer wrote the
  // answer, both are the same section.
  if (!found || !found->mid) return nullptr;
  const auto* negotiated_section = answer.section(*found->mid);
  if (!negotiated_section || negotiated_section->is_rejected()) return nullptr;
  // A payload type that was offered but is absent from the answer is refused here, and `on_rtp`
  // then drops the packet.
  const auto* codec = negotiated_section->codec(payload_type);
  if (!codec) return nullptr;
  TrackRemote::Info info;
  info.kind = found->kind == "audio" ? MediaKind::Audio : MediaKind::Video;
  info.mid = *found->mid;
  info.ssrc = ssrc;
  info.codec = codec_of(*negotiated_section, *codec);
  for (const auto& line : found->ssrcs) {
    if (line.ssrc == ssrc && line.attribute == "msid" && line.value) {
      // The value reads "stream track": "cam v0" gives stream id "cam" and track id "v0". Without
      // a space the whole value becomes the stream id and the track id stays empty.
      auto space = line.value->find(' ');
      info.stream_id = line.value->substr(0, space);
      if (space != std::string::npos) info.id = line.value->substr(space + 1);
    }
  }
  // Falls back to the section's own msid when the SSRC lines gave no track id. It replaces the
  // stream id too, so that both come from the same line.
  if (info.id.empty() && !found->msids.empty()) {
    const auto& msid = found->msids.front();
    auto space = msid.find(' ');
    info.stream_id = msid.substr(0, space);
    if (space != std::string::npos) info.id = msid.substr(space + 1);
  }
  // The queue is bounded. The track gets the reading end and the stream keeps the writing end,
  // which `flush_reads` fills without waiting.
  auto [tx, rx] = channel<rtp::Packet>(TrackRemote::kQueuedPackets);
  RemoteStream s;
  s.track = std::make_shared<TrackRemote>(info, std::move(rx));
  s.packets = std::move(tx);
  s.info = stream_info(*negotiated_section, *codec, ssrc);
  s.stats.id = fmt::format("IT{}", ssrc);
  s.stats.ssrc = ssrc;
  s.stats.kind = sdp::to_string(info.kind);
  s.stats.mid = info.mid;
  // Done before `on_rtp` passes the packet to the chain, so the stages know the stream from its
  // first packet on.
  chain->bind_remote_stream(s.info);
  auto& stored = remote_streams.emplace(ssrc, std::move(s)).first->second;
  // A repair stream passes the chain (the FlexFEC stage reads it) but is no
  // track of its own.
  if (!is_flexfec(codec->name) && handler) handler->on_track(stored.track);
  return &stored;
}

// ---------------------------------------------------------------- send path

transport::TransportContext ConnectionImpl::transport_context() const {
  transport::TransportContext c;
  // Until ICE has selected a pair, the addresses keep their default values.
  if (selected) {
    c.local_addr = selected->local_addr;
    c.peer_addr = selected->peer_addr;
  }
  return c;
}

Result<void> ConnectionImpl::write_rtp(const TrackLocal& track, rtp::Packet packet) {
  if (closed) return fail("the peer connection is closed");
  auto it = outbound.find(track.ssrc);
  // The track counts as known once it has an `outbound` entry. A packet with the track's repair
  // SSRC passes as well, even without one.
  bool known = it != outbound.end() || (track.fec_ssrc && packet.header.ssrc == *track.fec_ssrc);
  // `srtp` is filled when DTLS connects. Packets written before that are counted and dropped, not
  // held back.
  if (!known || !srtp) {
    ++counters.datagrams_dropped;
    return fail("the track is not negotiated or the connection is not up");
  }
  rtp::Message m{clock.now(), transport_context(), std::move(packet)};
  // The packet is not sent from here: the chain may hand out none, one or several packets for it,
  // and `flush_writes` sends what comes out.
  if (auto r = chain->handle_write(std::move(m)); !r) return fail(Error("interceptor: " + r.error().to_string()));
  flush_writes();
  return {};
}

Result<void> ConnectionImpl::write_rtcp(rtp::rtcp::Compound packets) {
  if (closed) return fail("the peer connection is closed");
  if (!srtp) return fail("the connection is not up");
  rtp::Message m{clock.now(), transport_context(), std::move(packets)};
  if (auto r = chain->handle_write(std::move(m)); !r) return fail(Error("interceptor: " + r.error().to_string()));
  flush_writes();
  return {};
}

// Everything the chain hands out: protected and sent.
void ConnectionImpl::flush_writes() {
  while (auto m = chain->poll_write()) {
    // The loop goes on polling while nothing can be sent, so that the chain's queue is emptied and
    // old packets do not go out later.
    if (closed || !srtp) continue;
    Bytes wire;
    if (auto* p = m->rtp()) {
      if (!p->serialize_into(wire)) continue;
      // The lookup creates an entry for an SSRC that only the chain sends. SSRC 0 marks such a
      // fresh entry, which works because `add_track` refuses a track with SSRC 0.
      auto& o = outbound[p->header.ssrc];
      if (o.stats.ssrc == 0) {
        o.stats.id = fmt::format("OT{}", p->header.ssrc);
        o.stats.ssrc = p->header.ssrc;
      }
      // A sequence number already in `sent` is a retransmission, so the test must come before the
      // number is added. Sending 10, 11, 10 counts one retransmission.
      if (o.sent.received(p->header.sequence_number)) ++o.stats.retransmitted_packets_sent;
      o.sent.add(p->header.sequence_number);
      ++o.stats.packets_sent;
      // Payload bytes only; the header and what SRTP adds show up in the transport's count, made
      // in `send_datagram`.
      o.stats.bytes_sent += p->payload.size();
      if (!srtp->outbound.protect_rtp(wire)) continue;
    } else if (auto* c = m->rtcp()) {
      for (const auto& packet : *c) {
        if (packet.as<rtp::rtcp::TransportCcFeedback>()) ++counters.transport_feedback_sent;
        if (const auto* nack = packet.as<rtp::rtcp::GenericNack>()) {
          // A NACK that we send concerns media we receive, so it is counted on the remote stream
          // it names.
          if (auto it = remote_streams.find(nack->media_ssrc); it != remote_streams.end()) ++it->second.stats.nack_count;
        }
      }
      auto bytes = rtp::rtcp::serialize(*c);
      if (!bytes) continue;
      wire = std::move(*bytes);
      if (!srtp->outbound.protect_rtcp(wire)) continue;
    }
    send_datagram(std::move(wire));
  }
  // Writes, reads and timeouts can all move the chain's next deadline, and each of them ends in
  // this function.
  arm_chain_timer();
}

// The common way out for SRTP, SRTCP and the DTLS transport's datagrams. One that the configured
// hook drops or ICE does not accept is left out of the counts.
void ConnectionImpl::send_datagram(Bytes datagram) {
  if (!ice) return;
  if (config.drop_outgoing && config.drop_outgoing(datagram)) return;
  size_t size = datagram.size();
  if (ice->send(datagram)) {
    ++counters.packets_sent;
    counters.bytes_sent += size;
  }
}

void ConnectionImpl::arm_chain_timer() {
  if (closed) return;
  // Created on first use. The connection owns the timer, so the callback holds it weakly; a strong
  // pointer would keep both alive.
  if (!chain_timer) {
    std::weak_ptr<ConnectionImpl> weak = shared_from_this();
    chain_timer = DeadlineTimer::create(clock, strand, [weak] {
      auto self = weak.lock();
      if (!self || self->closed) return;
      (void)self->chain->handle_timeout(self->clock.now());
      // `flush_writes` ends in `arm_chain_timer`, which sets the next deadline and so keeps the
      // timer going.
      self->flush_writes();
    });
  }
  chain_timer->set(chain->poll_timeout());
}

// ---------------------------------------------------------------- receive path

void ConnectionImpl::on_datagram(Bytes datagram) {
  if (closed) return;
  ++counters.packets_received;
  counters.bytes_received += datagram.size();
  switch (ice::classify_packet(datagram)) {
    case ice::PacketKind::Dtls: dtls->receive(std::move(datagram)); return;
    case ice::PacketKind::Rtp: on_rtp(std::move(datagram)); return;
    case ice::PacketKind::Rtcp: on_rtcp(std::move(datagram)); return;
    default: ++counters.datagrams_dropped; return;
  }
}

// A packet is dropped and counted if it arrives before the SRTP keys, cannot be unprotected, does
// not parse or fits no negotiated stream. Unprotecting works in place, so the parser reads the
// same buffer afterwards.
void ConnectionImpl::on_rtp(Bytes datagram) {
  if (!srtp || !srtp->inbound.unprotect_rtp(datagram)) {
    ++counters.datagrams_dropped;
    return;
  }
  auto packet = rtp::Packet::parse(datagram);
  if (!packet) {
    ++counters.datagrams_dropped;
    return;
  }
  auto* stream = remote_stream(packet->header.ssrc, packet->header.payload_type);
  if (!stream) {
    ++counters.datagrams_dropped;
    return;
  }
  // Counted here because the packet is moved into the chain's message just below.
  ++stream->stats.packets_received;
  stream->stats.bytes_received += packet->payload.size();
  rtp::Message m{clock.now(), transport_context(), std::move(*packet)};
  (void)chain->handle_read(std::move(m));
  flush_reads();
  flush_writes();
}

void ConnectionImpl::on_rtcp(Bytes datagram) {
  if (!srtp || !srtp->inbound.unprotect_rtcp(datagram)) {
    ++counters.datagrams_dropped;
    return;
  }
  auto compound = rtp::rtcp::parse(datagram);
  if (!compound) {
    ++counters.datagrams_dropped;
    return;
  }
  for (const auto& p : *compound) {
    if (p.as<rtp::rtcp::TransportCcFeedback>()) ++counters.transport_feedback_received;
    // `field` is a pointer to a member, so one lambda serves all three counters. Feedback about an
    // SSRC we do not send is ignored and creates no entry.
    auto count_for = [&](uint32_t ssrc, auto field) {
      if (auto it = outbound.find(ssrc); it != outbound.end()) ++(it->second.stats.*field);
    };
    if (const auto* n = p.as<rtp::rtcp::GenericNack>()) count_for(n->media_ssrc, &OutboundRtpStats::nack_count);
    if (const auto* pli = p.as<rtp::rtcp::PictureLossIndication>())
      count_for(pli->media_ssrc, &OutboundRtpStats::pli_count);
    if (const auto* fir = p.as<rtp::rtcp::FullIntraRequest>()) {
      // A FIR names its targets in its entries, not in the header's media SSRC, so one packet can
      // raise the count of several streams.
      for (const auto& e : fir->entries) count_for(e.ssrc, &OutboundRtpStats::fir_count);
    }
  }
  rtp::Message m{clock.now(), transport_context(), std::move(*compound)};
  (void)chain->handle_read(std::move(m));
  flush_reads();
  flush_writes();
}

// Delivered RTP goes to its track's queue (dropped when the reader lags);
// delivered RTCP has been seen by every stage and ends here.
void ConnectionImpl::flush_reads() {
  while (auto m = chain->poll_read()) {
    auto* p = m->rtp();
    if (!p) continue;
    auto it = remote_streams.find(p->header.ssrc);
    if (it == remote_streams.end()) continue;
    // The application is never told of a repair stream's track, so nobody would read its queue.
    if (ascii_iequal(it->second.track->info().codec.mime_type, "video/flexfec-03")) continue;
    // `try_send` does not wait, so a slow reader loses packets and does not hold up the strand.
    if (it->second.packets.try_send(std::move(*p)) != SendResult::Sent) ++it->second.stats.packets_dropped;
  }
}

}  // namespace qs::peer
