/*
 * Keeps recent media packets and waiting repairs, and returns the packets that can be recovered
 * from them. push_media and push_repair each add one item and then run repair; after direct calls
 * to remember or store, nothing is rebuilt until repair is called. That pass scans the repairs
 * once and goes on to rescan if a packet was rebuilt. Both feed rebuilt packets back through
 * remember, so one recovery can enable the next. The change counters let the following pass skip
 * untouched repairs, and are cleared only when a pass ends.
 */
#include "transport/fec/flexfec_decoder.h"

#include <bit>
#include <cstring>
#include <set>

#include "base/byte_order.h"
#include "base/encoding.h"
#include "transport/rtp/packet.h"

namespace qs::fec::flexfec {
namespace {

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

PacketKeyHash::Secret PacketKeyHash::random_secret() {
  std::array<std::uint8_t, 16> b;
  fill_random_or_abort(b);
  Secret s;
  std::memcpy(&s.k0, b.data(), 8);
  std::memcpy(&s.k1, b.data() + 8, 8);
  return s;
}

// SipHash-1-3 over one 8-byte message: the SSRC and sequence number packed
// into a word.
std::size_t PacketKeyHash::operator()(const PacketKey& key) const {
  // The sequence number fills the low 16 bits, so distinct keys give distinct words: SSRC 1 with
  // sequence 2 becomes 0x10002.
  const std::uint64_t m = std::uint64_t{key.ssrc} << 16 | key.sequence;
  std::uint64_t v0 = secret_.k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = secret_.k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = secret_.k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = secret_.k1 ^ 0x7465646279746573ULL;
  v3 ^= m;
  sip_round(v0, v1, v2, v3);
  v0 ^= m;
  // The message fills exactly one word, so the closing block has no leftover bytes, just the
  // length in its top byte.
  const std::uint64_t last = std::uint64_t{8} << 56;  // the message length
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return static_cast<std::size_t>(v0 ^ v1 ^ v2 ^ v3);
}

// Twice the window in buckets up front means that, at the default load factor, the map need not
// rehash as it fills.
Decoder::Decoder(PacketKeyHash::Secret secret) : packets_(kRememberedPackets * 2, PacketKeyHash(secret)) {}

void Decoder::remember(PacketKey key, Bytes bytes) {
  // The count runs on past the array on purpose: a count above kTrackedChanges tells
  // changed_since_pass that the list of keys is incomplete.
  if (remembered_count_ < kTrackedChanges) remembered_since_[remembered_count_] = key;
  ++remembered_count_;
  packets_.insert_or_assign(key, std::move(bytes));
  order_.push_back(key);
  while (order_.size() > kRememberedPackets) {
    const auto it = packets_.find(order_.front());
    order_.pop_front();
    // A key remembered twice stands in order_ twice, so its later entry may find the packet
    // already erased.
    if (it == packets_.end()) continue;
    spare_ = std::move(it->second);
    packets_.erase(it);
  }
}

Decoder::Bytes Decoder::spare() {
  Bytes b = std::move(spare_);
  spare_ = Bytes();
  // clear keeps the capacity, so the next packet can often be written without an allocation.
  b.clear();
  return b;
}

bool Decoder::store(std::shared_ptr<const Bytes> repair_payload, Instant now) {
  if (!repair_payload) return false;
  auto header = RepairHeader::parse(*repair_payload);
  if (!header) return false;
  Parity p;
  // The cast wraps the sequence number: SN base 65535 with offset 2 protects packet 1.
  for (std::size_t o = 0; o <= kMaxOffset; ++o)
    if (header->mask.test(o)) p.protects[p.count++] = static_cast<std::uint16_t>(header->sn_base + o);
  p.received = now;
  std::memcpy(p.recovery.data(), repair_payload->data(), p.recovery.size());
  p.ssrc = header->protected_ssrc;
  p.payload = header->payload;
  // Moving the pointer leaves the bytes where they are, so `payload` stays valid for as long as
  // this record holds the buffer.
  p.buffer = std::move(repair_payload);
  std::erase_if(parities_, [&](const Parity& old) { return now - old.received >= kRepairLifetime; });
  parities_.push_back(std::move(p));
  if (parities_.size() > kStoredRepairs) parities_.pop_front();
  // Repairs counted here may just have been dropped, so the count is capped at the number stored.
  // A count that is too high only costs extra lookups.
  stored_since_ = std::min(stored_since_ + 1, parities_.size());
  return true;
}

bool Decoder::changed_since_pass(const Parity& p, std::size_t position) const {
  // New repairs sit at the back: with 10 stored and 2 of them new, positions 8 and 9 are always
  // counted.
  if (position + stored_since_ >= parities_.size() || remembered_count_ > kTrackedChanges) return true;
  for (std::size_t k = 0; k < remembered_count_; ++k) {
    const PacketKey& key = remembered_since_[k];
    if (key.ssrc != p.ssrc) continue;
    for (std::size_t j = 0; j < p.count; ++j)
      if (p.protects[j] == key.sequence) return true;
  }
  return false;
}

// Works in two steps, because the lost packet's length must be recovered before its body can be
// sized. The first step gathers the header fields and the pointers to the other packets, so the
// second needs no lookups. The map must not change in between.
std::optional<Decoder::Bytes> Decoder::rebuild(const Parity& p, std::uint16_t lost) const {
  std::uint8_t first = p.recovery[0], second = p.recovery[1];
  std::uint16_t length = big_endian::get16(std::span<const std::uint8_t>(p.recovery), 2);
  std::array<std::uint8_t, 4> timestamp;
  std::memcpy(timestamp.data(), p.recovery.data() + 4, 4);
  std::array<const Bytes*, kMaxOffset + 1> others;
  std::size_t n_others = 0;
  for (std::size_t i = 0; i < p.count; ++i) {
    if (p.protects[i] == lost) continue;
    const auto it = packets_.find({p.ssrc, p.protects[i]});
    if (it == packets_.end() || it->second.size() < rtp::kFixedHeaderSize) return std::nullopt;
    const Bytes& b = it->second;
    others[n_others++] = &b;
    first ^= b[0];
    second ^= b[1];
    // Bodies of 100, 60 and 80 bytes give a length recovery of 8. With the 60-byte packet lost, 8
    // ^ 100 ^ 80 yields 60 again.
    length ^= static_cast<std::uint16_t>(b.size() - rtp::kFixedHeaderSize);
    xor_into(timestamp.data(), b.data() + 4, 4);
  }
  // A length past the repair payload cannot be rebuilt (a damaged or
  // foreign repair). Only the first `length` bytes of the payload matter,
  // so only they are XORed.
  if (length > p.payload.size()) return std::nullopt;
  Bytes out(rtp::kFixedHeaderSize + length);
  out[0] = static_cast<std::uint8_t>(0x80 | (first & 0x3F));
  out[1] = second;
  big_endian::set16(out, 2, lost);
  std::memcpy(out.data() + 4, timestamp.data(), 4);
  big_endian::set32(out, 8, p.ssrc);
  std::uint8_t* body = out.data() + rtp::kFixedHeaderSize;
  std::memcpy(body, p.payload.data(), length);
  for (std::size_t i = 0; i < n_others; ++i) {
    const Bytes& b = *others[i];
    // Another packet may be longer than the lost one; its bytes past `length` must not run over
    // the end of `out`.
    xor_into(body, b.data() + rtp::kFixedHeaderSize,
             std::min<std::size_t>(length, b.size() - rtp::kFixedHeaderSize));
  }
  return out;
}

bool Decoder::rebuild_into(const Parity& p, std::uint16_t lost, std::vector<Bytes>& out) {
  auto b = rebuild(p, lost);
  if (!b) return false;
  // The map gets a copy and the caller the original, since the map's bytes may be evicted later.
  remember({p.ssrc, lost}, *b);
  out.push_back(std::move(*b));
  return true;
}

std::vector<Decoder::Bytes> Decoder::repair() {
  std::vector<Bytes> out;
  // The first scan counts at most two missing packets per repair.
  std::size_t rebuilt = 0, kept = 0;
  // Survivors are moved forward, but the deque keeps its size until the scan ends, because
  // changed_since_pass measures positions against that size. Packets rebuilt along the way join
  // the tracked changes, so later repairs in this scan notice them.
  for (std::size_t i = 0; i < parities_.size(); ++i) {
    Parity& p = parities_[i];
    // Missed two or more at the last pass, and nothing it protects came
    // since: it still does.
    if (!changed_since_pass(p, i)) {
      if (kept != i) parities_[kept] = std::move(p);
      ++kept;
      continue;
    }
    std::size_t missing = 0;
    std::uint16_t lost = 0;
    // Two missing packets already rule out a rebuild, so counting stops there.
    for (std::size_t j = 0; j < p.count && missing < 2; ++j) {
      if (contains({p.ssrc, p.protects[j]})) continue;
      if (missing++ == 0) lost = p.protects[j];
    }
    if (missing >= 2) {
      if (kept != i) parities_[kept] = std::move(p);
      ++kept;
      continue;
    }
    if (missing == 0) continue;  // spent
    // Tried once: a record that cannot rebuild its packet is spent too.
    if (rebuild_into(p, lost, out)) ++rebuilt;
  }
  parities_.resize(kept);
  if (rebuilt != 0 && !parities_.empty()) rescan(out);
  // Each repair left has now been checked against everything remembered so far, so tracking starts
  // afresh.
  remembered_count_ = 0;
  stored_since_ = 0;
  return out;
}

// Unlike the first scan, this counts every missing packet in full, since the counts are then
// lowered one by one as packets are rebuilt. Positions serve as indices throughout, so parities_
// is compacted only at the end.
void Decoder::rescan(std::vector<Bytes>& out) {
  const std::size_t n = parities_.size();
  std::vector<std::uint32_t> missing(n, 0);
  std::vector<bool> gone(n, false);
  // Which repairs wait for each missing packet.
  std::unordered_map<PacketKey, std::vector<std::uint32_t>, PacketKeyHash> waiting(0, packets_.hash_function());
  std::set<std::size_t> ready;  // repairs with at most one missing packet
  for (std::size_t i = 0; i < n; ++i) {
    const Parity& p = parities_[i];
    for (std::size_t j = 0; j < p.count; ++j) {
      const PacketKey key{p.ssrc, p.protects[j]};
      if (contains(key)) continue;
      ++missing[i];
      waiting[key].push_back(static_cast<std::uint32_t>(i));
    }
    if (missing[i] <= 1) ready.insert(i);
  }
  // Visit ready repairs in scan order: from the position of the last one
  // visited on, starting over from the oldest (a new scan) while any are
  // ready, just as repeated full scans would meet them.
  std::size_t position = 0;
  while (!ready.empty()) {
    // With repairs 2 and 5 ready and position 3, repair 5 is visited first, then the search wraps
    // round to 2.
    auto it = ready.lower_bound(position);
    if (it == ready.end()) it = ready.begin();
    const std::size_t i = *it;
    ready.erase(it);
    position = i + 1;
    // Marked before the attempt, so a repair that fails is dropped too and each is visited at most
    // once.
    gone[i] = true;
    if (missing[i] == 0) continue;  // spent
    const Parity& p = parities_[i];
    std::optional<std::uint16_t> lost;
    // Looked up again because remembering a rebuilt packet may have evicted an older one since the
    // count was made. If more than one is now missing, rebuild gives up.
    for (std::size_t j = 0; j < p.count && !lost; ++j)
      if (!contains({p.ssrc, p.protects[j]})) lost = p.protects[j];
    if (!lost || !rebuild_into(p, *lost, out)) continue;
    const auto w = waiting.find({p.ssrc, *lost});
    if (w == waiting.end()) continue;
    for (const std::uint32_t other : w->second) {
      if (gone[other] || missing[other] == 0) continue;
      // Going from 2 to 1 makes a repair ready to rebuild; going from 1 to 0 leaves it in the set,
      // to be discarded as spent.
      if (--missing[other] <= 1) ready.insert(other);
    }
    waiting.erase(w);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (gone[i]) continue;
    if (kept != i) parities_[kept] = std::move(parities_[i]);
    ++kept;
  }
  parities_.resize(kept);
}

std::vector<Decoder::Bytes> Decoder::push_media(std::span<const std::uint8_t> packet) {
  if (packet.size() < rtp::kFixedHeaderSize) return {};
  const PacketKey key{big_endian::get32(packet, 8), big_endian::get16(packet, 2)};
  // This also catches a packet that arrives late, after it was rebuilt; the bytes already held are
  // kept.
  if (contains(key)) return {};
  Bytes b = spare();
  b.assign(packet.begin(), packet.end());
  remember(key, std::move(b));
  return repair();
}

std::optional<std::vector<Decoder::Bytes>> Decoder::push_repair(std::span<const std::uint8_t> repair_payload,
                                                                Instant now) {
  // The caller's bytes are copied once into a shared buffer that the stored repair can own. A
  // valid repair that rebuilds nothing returns an empty vector, distinct from nullopt.
  if (!store(std::make_shared<const Bytes>(repair_payload.begin(), repair_payload.end()), now)) return std::nullopt;
  return repair();
}

}  // namespace qs::fec::flexfec
