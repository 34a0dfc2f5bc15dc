// The SCTP endpoint: the front door for every datagram from DTLS. It decodes
// the common header, routes packets to associations by verification tag,
// creates a server association for a fresh INIT and client associations on
// request (a peer's INIT sent while ours is outstanding goes to the client
// association waiting for that peer), and keeps the small bookkeeping record of each association. The
// associations themselves belong to the caller, which drives them directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "transport/sctp/association.h"

namespace qs::sctp {

class AssociationIdGenerator {
 public:
  virtual ~AssociationIdGenerator() = default;
  virtual uint32_t generate_aid() = 0;
  virtual std::optional<std::chrono::milliseconds> aid_lifetime() const = 0;
};

// Uniformly random 32-bit ids from the secure generator.
class RandomAssociationIdGenerator : public AssociationIdGenerator {
 public:
  explicit RandomAssociationIdGenerator(std::optional<std::chrono::milliseconds> lifetime = std::nullopt)
      : lifetime_(lifetime) {}
  uint32_t generate_aid() override;
  std::optional<std::chrono::milliseconds> aid_lifetime() const override { return lifetime_; }

 private:
  std::optional<std::chrono::milliseconds> lifetime_;
};

struct EndpointConfig {
  uint32_t max_payload_size = 1132;
  std::function<std::unique_ptr<AssociationIdGenerator>()> aid_generator_factory = [] {
    return std::make_unique<RandomAssociationIdGenerator>();
  };
};

using AssociationHandle = size_t;

struct AssociationMeta {
  std::vector<uint32_t> local_ids;
  SocketAddr peer_addr;
  uint32_t remote_id = 0;
};

struct ConnectError {
  enum class Kind : uint8_t { EndpointStopping, TooManyAssociations, InvalidDnsName, InvalidRemoteAddress,
                              NoDefaultClientConfig };
  Kind kind = Kind::EndpointStopping;
  std::string name;  // InvalidDnsName
  SocketAddr addr;   // InvalidRemoteAddress
  std::string to_string() const;
};

// What `Endpoint::handle` made of a datagram.
struct RoutedDatagram {
  AssociationHandle handle = 0;
  // For an existing association: the event to hand to its `handle_event`.
  std::optional<DatagramEvent> event;
  // Or a new server association, which has already processed the datagram.
  std::unique_ptr<Association> association;
};

class Endpoint {
 public:
  Endpoint(SocketAddr local_addr, qs::transport::TransportProtocol protocol,
           std::shared_ptr<const EndpointConfig> config, std::shared_ptr<const ServerConfig> server_config);

  std::optional<RoutedDatagram> handle(Instant now, SocketAddr peer_addr,
                                       std::optional<qs::transport::EcnCodepoint> ecn, const Bytes& data);

  struct Connected {
    AssociationHandle handle;
    std::unique_ptr<Association> association;
  };
  // A client association that has queued its INIT, its timers started at
  // `now` (the caller's clock: the core never reads one itself).
  qs::Result<Connected, ConnectError> connect(Instant now, std::shared_ptr<const TransportConfig> config,
                                              SocketAddr peer_addr);

  // Releases a finished association's bookkeeping (its `poll_endpoint_event`
  // reported it).
  void handle_event(AssociationHandle handle);

  size_t association_count() const { return live_; }
  bool has_local_id(uint32_t id) const { return ids_.count(id) != 0; }

 private:
  struct Added {
    AssociationHandle handle;
    std::unique_ptr<Association> association;
  };
  Added add_association(uint32_t remote_id, uint32_t local_id, SocketAddr peer_addr, Instant now,
                        std::shared_ptr<const ServerConfig> server_config,
                        std::shared_ptr<const TransportConfig> transport);
  uint32_t new_local_id();
  DatagramEvent make_event(Instant now, SocketAddr peer_addr, std::optional<qs::transport::EcnCodepoint> ecn,
                           PartialDecode packet) const;

  SocketAddr local_addr_;
  qs::transport::TransportProtocol protocol_;
  std::shared_ptr<const EndpointConfig> config_;
  std::shared_ptr<const ServerConfig> server_config_;
  std::unique_ptr<AssociationIdGenerator> aid_generator_;
  std::vector<std::optional<AssociationMeta>> slots_;
  std::vector<AssociationHandle> free_slots_;  // most recently freed last
  size_t live_ = 0;
  std::unordered_map<uint32_t, AssociationHandle> ids_;
  // Server associations by the peer's initiate tag, so that a retransmitted
  // INIT reaches the association its first copy created.
  std::unordered_map<uint32_t, AssociationHandle> remote_ids_;
  // Client associations by their peer's address: when both sides start, the
  // peer's INIT reaches the association that waits for that peer.
  std::unordered_map<SocketAddr, AssociationHandle> clients_;
};

}  // namespace qs::sctp
