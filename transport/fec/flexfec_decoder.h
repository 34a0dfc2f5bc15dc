// The receiving side of FlexFEC-03 (flexfec.h): rebuilds lost RTP packets
// from stored repair packets and the packets that did arrive.
//
//   packets   (SSRC, sequence number) -> the packet's bytes, in a hash map
//             whose hash is keyed at random per decoder (SipHash-1-3), so
//             that a sender cannot choose keys that collide
//   order     the keys in the order they were remembered; past 4096 the
//             oldest key's packet is forgotten
//   parities  stored repairs, oldest first, at most 256; when a repair is
//             stored, those stored a second or more before it go first
//
// The repair pass scans the repairs from the oldest: one with none of its
// packets missing is spent and removed; one with exactly one missing is
// removed and rebuilds that packet (which is remembered, and can complete a
// repair scanned later); one with more missing stays. A scan that rebuilt
// something is followed by another until one rebuilds nothing. Those later
// scans only visit repairs a rebuilt packet brought down to one missing
// (the repairs left are indexed by the packets they miss), so a chain of
// rebuilds costs the repairs' protected packets once, not once per scan.
// After a pass every repair left misses two packets or more, and only a
// packet remembered since (or a repair stored since) can change that: the
// first scan of the next pass skips, without a lookup, the repairs that
// protect none of the few packets remembered since, so a packet's pass
// over 256 waiting repairs costs integer compares, not 256 x 109 lookups.
//
// Rebuilding packet s: the repair's recovery fields and payload XORed with
// every other protected packet (bytes 0, 1, 4-7, the length less 12 and the
// bytes from offset 12 on, shorter packets counting as zero-padded) give s's
// P, X, CC, M, PT, timestamp, length and bytes after the fixed header; the
// version is 2 and the sequence number and SSRC come from the repair. A
// length past the repair payload rebuilds nothing. Sans-I/O: the caller
// gives each repair its arrival instant.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "transport/fec/flexfec.h"

namespace qs::fec::flexfec {

inline constexpr std::size_t kRememberedPackets = 4096;
inline constexpr std::size_t kStoredRepairs = 256;
inline constexpr Duration kRepairLifetime = std::chrono::seconds(1);

// One media packet's place: its stream and sequence number.
struct PacketKey {
  std::uint32_t ssrc = 0;
  std::uint16_t sequence = 0;
  friend bool operator==(const PacketKey&, const PacketKey&) = default;
};

// The 128-bit secret of a PacketKeyHash.
struct HashSecret {
  std::uint64_t k0 = 0, k1 = 0;
};

// SipHash-1-3 of the packed key under a 128-bit secret.
class PacketKeyHash {
 public:
  using Secret = HashSecret;
  // A secret from the system's secure generator.
  static Secret random_secret();

  explicit PacketKeyHash(Secret secret = {}) : secret_(secret) {}
  std::size_t operator()(const PacketKey& key) const;

 private:
  Secret secret_;
};

class Decoder {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // A decoder whose map is keyed with a random secret.
  Decoder() : Decoder(PacketKeyHash::random_secret()) {}
  // A decoder keyed with `secret` (for reproducible tests and fuzzing).
  explicit Decoder(PacketKeyHash::Secret secret);

  // Whether the packet (received or rebuilt) is remembered.
  bool contains(PacketKey key) const { return packets_.contains(key); }
  // Remembers a packet's bytes (replacing what the key had), forgetting the
  // oldest keys past the window.
  void remember(PacketKey key, Bytes bytes);
  // An empty buffer, reusing the storage of a forgotten packet when there
  // is one: somewhere to serialize the next packet into.
  Bytes spare();

  // Stores a repair packet's RTP payload that arrived at `now`, after
  // dropping the repairs stored a second or more before `now` (and the
  // oldest one past the bound). False, storing nothing, for a malformed
  // repair. The payload is kept as it is, not copied.
  bool store(std::shared_ptr<const Bytes> repair_payload, Instant now);

  // The repair pass: the packets rebuilt, in the order they were rebuilt.
  // Each is remembered.
  std::vector<Bytes> repair();

  // A received media packet (at least 12 bytes; shorter ones are ignored):
  // remembered, then the repair pass, unless its key is known already.
  std::vector<Bytes> push_media(std::span<const std::uint8_t> packet);
  // A received repair packet's RTP payload: stored, then the repair pass.
  // None when the repair is malformed.
  std::optional<std::vector<Bytes>> push_repair(std::span<const std::uint8_t> repair_payload, Instant now);

  std::size_t remembered() const { return packets_.size(); }
  std::size_t stored_repairs() const { return parities_.size(); }

 private:
  struct Parity {
    std::array<std::uint16_t, kMaxOffset + 1> protects{};  // mask order
    std::size_t count = 0;
    Instant received{};
    std::array<std::uint8_t, 8> recovery{};  // repair header bytes 0-7
    std::uint32_t ssrc = 0;
    std::shared_ptr<const Bytes> buffer;  // holds `payload`
    std::span<const std::uint8_t> payload;
  };
  // The packet `lost` rebuilt from `p`, if it can be.
  std::optional<Bytes> rebuild(const Parity& p, std::uint16_t lost) const;
  // Rebuilds `p`'s one missing packet `lost` into `out`; false when it
  // cannot be rebuilt.
  bool rebuild_into(const Parity& p, std::uint16_t lost, std::vector<Bytes>& out);
  // The scans after a first one that rebuilt something.
  void rescan(std::vector<Bytes>& out);

  // Whether `p` needs its missing packets counted in the first scan:
  // stored since the last pass, or protecting a packet remembered since.
  bool changed_since_pass(const Parity& p, std::size_t position) const;

  std::unordered_map<PacketKey, Bytes, PacketKeyHash> packets_;
  std::deque<PacketKey> order_;
  std::deque<Parity> parities_;
  Bytes spare_;
  // Since the last pass: the packets remembered (up to a few; past that
  // every repair is counted) and how many repairs were stored, at the back.
  static constexpr std::size_t kTrackedChanges = 8;
  std::array<PacketKey, kTrackedChanges> remembered_since_{};
  std::size_t remembered_count_ = 0;
  std::size_t stored_since_ = 0;
};

}  // namespace qs::fec::flexfec
