/*
 * Decodes an incoming datagram just far enough to find its association, then either returns an
 * event for the caller to pass on or builds a server association from an INIT. Four containers
 * must agree: slots_ holds a record per live handle, while ids_, remote_ids_ and clients_ map a
 * local tag, a peer's initiate tag and a peer address to that handle. add_association fills the
 * slot and ids_; handle and connect add their own map entry afterwards. The caller owns the
 * associations and must call handle_event once one is finished, or its slot and tag stay taken.
 */
#include "transport/sctp/endpoint.h"

#include "transport/sctp/log.h"
#include "transport/sctp/random.h"

namespace qs::sctp {

namespace {
// Three quarters of the id space, minus one.
constexpr size_t kMaxLocalIds = 3221225471u;
}  // namespace

uint32_t RandomAssociationIdGenerator::generate_aid() { return random_u32(); }

std::string ConnectError::to_string() const {
  switch (kind) {
    case Kind::EndpointStopping: return "endpoint stopping";
    case Kind::TooManyAssociations: return "too many associations";
    case Kind::InvalidDnsName: return "invalid DNS name: " + name;
    case Kind::InvalidRemoteAddress: return "invalid remote address: " + addr.to_string();
    case Kind::NoDefaultClientConfig: return "no default client config";
  }
  return "?";
}

// A null config becomes a default one, and a null server_config makes handle refuse new
// associations. The generator is built from the member config_, since the parameter has been moved
// from by then, so config_ must stay declared before aid_generator_.
Endpoint::Endpoint(SocketAddr local_addr, qs::transport::TransportProtocol protocol,
                   std::shared_ptr<const EndpointConfig> config, std::shared_ptr<const ServerConfig> server_config)
    : local_addr_(local_addr),
      protocol_(protocol),
      config_(config ? std::move(config) : std::make_shared<const EndpointConfig>()),
      server_config_(std::move(server_config)),
      aid_generator_(config_->aid_generator_factory ? config_->aid_generator_factory()
                                                    : std::make_unique<RandomAssociationIdGenerator>()) {}

DatagramEvent Endpoint::make_event(Instant now, SocketAddr peer_addr, std::optional<qs::transport::EcnCodepoint> ecn,
                                   PartialDecode packet) const {
  return DatagramEvent{now, TransportContext{local_addr_, peer_addr, protocol_, ecn}, std::move(packet)};
}

std::optional<RoutedDatagram> Endpoint::handle(Instant now, SocketAddr peer_addr,
                                               std::optional<qs::transport::EcnCodepoint> ecn, const Bytes& data) {
  auto decoded = PartialDecode::unmarshal(data);
  if (!decoded) {
    QS_SCTP_LOG(Trace, "malformed header: {}", text_of(decoded.error()));
    return std::nullopt;
  }
  PartialDecode& packet = *decoded;
  uint32_t tag = packet.header.verification_tag;
  // The type is tested as well as the tag because unmarshal also fills initiate_tag for an INIT
  // ACK, which must not open an association.
  bool is_init = packet.first_chunk_type == chunk_code::kInit && packet.initiate_tag.has_value();

  // A nonzero tag is looked up among the ids chosen here. Zero never appears in ids_, so a packet
  // with tag 0 can only be matched through its INIT.
  if (tag != 0) {
    if (auto it = ids_.find(tag); it != ids_.end()) {
      return RoutedDatagram{it->second, make_event(now, peer_addr, ecn, std::move(packet)), nullptr};
    }
  } else if (is_init) {
    if (auto it = ids_.find(*packet.initiate_tag); it != ids_.end()) {
      return RoutedDatagram{it->second, make_event(now, peer_addr, ecn, std::move(packet)), nullptr};
    }
    // A retransmitted INIT goes to the association its first copy created.
    if (auto it = remote_ids_.find(*packet.initiate_tag); it != remote_ids_.end()) {
      const auto& meta = slots_[it->second];
      // Peers choose their tags independently, so two may pick the same one; only a matching
      // address marks a retransmission.
      if (meta && meta->peer_addr == peer_addr) {
        return RoutedDatagram{it->second, make_event(now, peer_addr, ecn, std::move(packet)), nullptr};
      }
    }
  }
  // Both sides started: the peer's INIT goes to our association with it.
  if (is_init) {
    if (auto it = clients_.find(peer_addr); it != clients_.end()) {
      return RoutedDatagram{it->second, make_event(now, peer_addr, ecn, std::move(packet)), nullptr};
    }
  }

  if (!is_init) {
    QS_SCTP_LOG(Debug, "refusing first packet with Non-INIT or empty initial_tag INIT");
    return std::nullopt;
  }
  if (!server_config_) {
    QS_SCTP_LOG(Warn, "refusing first packet due to empty server_config");
    return std::nullopt;
  }
  // live_ also counts client associations, so they use up the server's limit too.
  if (ids_.size() >= kMaxLocalIds || live_ >= server_config_->concurrent_associations) {
    QS_SCTP_LOG(Debug, "refusing association");
    return std::nullopt;
  }
  // Copied out now because the packet is moved into the event below, while the tag is still needed
  // for remote_ids_.
  uint32_t remote_id = *packet.initiate_tag;
  uint32_t local_id = new_local_id();
  Added added = add_association(remote_id, local_id, peer_addr, now, server_config_, server_config_->transport);
  added.association->handle_event(make_event(now, peer_addr, ecn, std::move(packet)));
  if (!added.association->answered_init()) {
    // The packet failed its checks (a nonzero tag, a bundled INIT) or the
    // INIT its own: the association answered nothing and nothing can reach
    // it any more, so it is not kept.
    QS_SCTP_LOG(Debug, "refusing first packet: its INIT was not accepted");
    handle_event(added.handle);
    return std::nullopt;
  }
  // Recorded only after the INIT was accepted, so the refusal path above has no entry of its own
  // to undo.
  if (tag == 0) remote_ids_[remote_id] = added.handle;
  return RoutedDatagram{added.handle, std::nullopt, std::move(added.association)};
}

// Draws until an id is free. The callers' kMaxLocalIds check leaves over a quarter of the ids
// unused, so a uniform generator needs about four draws on average at worst.
uint32_t Endpoint::new_local_id() {
  while (true) {
    uint32_t id = aid_generator_->generate_aid();
    // 0 cannot be a verification tag: the peer would refuse the INIT.
    if (id != 0 && ids_.count(id) == 0) return id;
  }
}

// Reuses the most recently freed slot before growing slots_. A handle is a slot index and can
// therefore be issued again after its release, so callers must drop old ones.
Endpoint::Added Endpoint::add_association(uint32_t remote_id, uint32_t local_id, SocketAddr peer_addr, Instant now,
                                          std::shared_ptr<const ServerConfig> server_config,
                                          std::shared_ptr<const TransportConfig> transport) {
  auto association = std::make_unique<Association>(std::move(server_config), std::move(transport),
                                                   config_->max_payload_size, local_id, peer_addr, local_addr_, now);
  AssociationMeta meta{{local_id}, peer_addr, remote_id};
  AssociationHandle handle;
  if (!free_slots_.empty()) {
    handle = free_slots_.back();
    free_slots_.pop_back();
    slots_[handle] = std::move(meta);
  } else {
    handle = slots_.size();
    slots_.push_back(std::move(meta));
  }
  ++live_;
  ids_[local_id] = handle;
  return Added{handle, std::move(association)};
}

qs::Result<Endpoint::Connected, ConnectError> Endpoint::connect(Instant now,
                                                                std::shared_ptr<const TransportConfig> config,
                                                                SocketAddr peer_addr) {
  if (ids_.size() >= kMaxLocalIds) {
    return qs::unexpected(ConnectError{ConnectError::Kind::TooManyAssociations, {}, {}});
  }
  if (peer_addr.port() == 0) {
    return qs::unexpected(ConnectError{ConnectError::Kind::InvalidRemoteAddress, {}, peer_addr});
  }
  // This value is random rather than the peer's own tag, so it goes into the slot's record but not
  // into remote_ids_.
  uint32_t remote_id = random_u32();
  uint32_t local_id = new_local_id();
  Added added = add_association(remote_id, local_id, peer_addr, now, nullptr,
                                std::move(config));
  // A second connect to the same address takes over this entry; the earlier association stays
  // reachable by its local tag.
  clients_[peer_addr] = added.handle;
  return Connected{added.handle, std::move(added.association)};
}

// Unknown or already released handles are ignored, which keeps a handle from entering free_slots_
// twice and live_ from dropping too far. The map entries go first because their keys are read from
// the slot. A remote_ids_ or clients_ entry is erased only if it still names this handle, as a
// newer association may have replaced it.
void Endpoint::handle_event(AssociationHandle handle) {
  if (handle >= slots_.size() || !slots_[handle]) return;
  for (uint32_t id : slots_[handle]->local_ids) ids_.erase(id);
  auto it = remote_ids_.find(slots_[handle]->remote_id);
  if (it != remote_ids_.end() && it->second == handle) remote_ids_.erase(it);
  auto client = clients_.find(slots_[handle]->peer_addr);
  if (client != clients_.end() && client->second == handle) clients_.erase(client);
  slots_[handle].reset();
  free_slots_.push_back(handle);
  --live_;
}

}  // namespace qs::sctp
