#include "transport/fec/flexfec.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"

namespace qs::fec::flexfec {
namespace {

// The position of offset o in the mask's bit string (the `k` bits sit at
// 0, 16 and 48).
std::size_t mask_bit(std::size_t o) { return o < 15 ? o + 1 : o < 46 ? o + 2 : o + 3; }

void xor_into(std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] ^= in[i];
}

}  // namespace

std::size_t mask_size(std::size_t largest_offset) { return largest_offset < 15 ? 2 : largest_offset < 46 ? 6 : 14; }

void build_repair(std::span<const std::span<const std::uint8_t>> group, std::size_t count, std::size_t index,
                  const RepairFields& fields, rtp::Packet& out) {
  std::size_t largest = index, longest = 0;
  for (std::size_t o = index; o < group.size(); o += count) {
    largest = o;
    longest = std::max(longest, group[o].size() - rtp::kFixedHeaderSize);
  }
  const std::size_t mask = mask_size(largest);
  out.header = rtp::Header{};
  out.header.payload_type = fields.payload_type;
  out.header.sequence_number = fields.sequence;
  out.header.timestamp = fields.timestamp;
  out.header.ssrc = fields.repair_ssrc;
  out.padding.clear();
  std::vector<std::uint8_t>& p = out.payload;
  p.assign(kHeaderSize + mask + longest, 0);
  std::uint16_t length = 0;
  for (std::size_t o = index; o < group.size(); o += count) {
    const auto pkt = group[o];
    p[0] ^= pkt[0] & 0x3F;
    p[1] ^= pkt[1];
    length ^= static_cast<std::uint16_t>(pkt.size() - rtp::kFixedHeaderSize);
    xor_into(p.data() + 4, pkt.data() + 4, 4);
    xor_into(p.data() + kHeaderSize + mask, pkt.data() + rtp::kFixedHeaderSize, pkt.size() - rtp::kFixedHeaderSize);
    const std::size_t bit = mask_bit(o);
    p[kHeaderSize + bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  }
  big_endian::set16(p, 2, length);
  p[8] = 1;
  big_endian::set32(p, 12, fields.protected_ssrc);
  big_endian::set16(p, 16, fields.sn_base);
  // The k bit that ends the mask.
  const std::size_t end_bit = mask == 2 ? 0 : mask == 6 ? 16 : 48;
  p[kHeaderSize + end_bit / 8] |= 0x80;
}

Result<RepairHeader> RepairHeader::parse(std::span<const std::uint8_t> b) {
  if (b.size() < kHeaderSize + 2) return fail(fmt::format("FlexFEC repair of {} bytes is too short", b.size()));
  if (b[0] & 0xC0) return fail("FlexFEC repair with the R or F bit set");
  if (b[8] != 1) return fail(fmt::format("FlexFEC repair protecting {} streams", b[8]));
  if (b[9] || b[10] || b[11]) return fail("FlexFEC repair with reserved bits set");
  RepairHeader h;
  h.first_bits = b[0] & 0x3F;
  h.second = b[1];
  h.length_recovery = big_endian::get16(b, 2);
  h.timestamp_recovery = big_endian::get32(b, 4);
  h.protected_ssrc = big_endian::get32(b, 12);
  h.sn_base = big_endian::get16(b, 16);
  // k bits at 0, 16 and 48 of the bit string; the mask ends after a set one.
  std::size_t bits = 0;
  for (const std::size_t end : {std::size_t{16}, std::size_t{48}, std::size_t{112}}) {
    if (b.size() < kHeaderSize + end / 8) return fail("FlexFEC repair mask cut short");
    const std::size_t k_bit = bits;
    bits = end;
    if (b[kHeaderSize + k_bit / 8] & (0x80 >> (k_bit % 8))) break;
    if (end == 112) return fail("FlexFEC repair mask without its end");
  }
  h.mask_bytes = bits / 8;
  for (std::size_t o = 0; o <= kMaxOffset; ++o) {
    const std::size_t bit = mask_bit(o);
    if (bit >= bits) break;
    if (b[kHeaderSize + bit / 8] & (0x80 >> (bit % 8))) h.mask.set(o);
  }
  if (h.mask.none()) return fail("FlexFEC repair protecting no packet");
  h.payload = b.subspan(kHeaderSize + h.mask_bytes);
  return h;
}

const FlexFecReceiver::Slot* FlexFecReceiver::find(std::uint16_t seq) const {
  const Slot& s = store_[seq % kStore];
  return s.used && s.sequence == seq ? &s : nullptr;
}

void FlexFecReceiver::store(std::uint16_t seq, std::span<const std::uint8_t> packet) {
  Slot& s = store_[seq % kStore];
  s.used = true;
  s.sequence = seq;
  s.bytes.assign(packet.begin(), packet.end());
}

std::vector<std::vector<std::uint8_t>> FlexFecReceiver::push_media(std::span<const std::uint8_t> packet) {
  if (packet.size() < rtp::kFixedHeaderSize || big_endian::get32(packet, 8) != ssrc_) return {};
  store(big_endian::get16(packet, 2), packet);
  return run();
}

Result<std::vector<std::vector<std::uint8_t>>> FlexFecReceiver::push_repair(std::span<const std::uint8_t> payload) {
  Repair r;
  r.bytes.assign(payload.begin(), payload.end());
  r.header = QS_TRY(RepairHeader::parse(r.bytes));
  if (r.header.protected_ssrc != ssrc_)
    return fail(fmt::format("FlexFEC repair for stream {} (expected {})", r.header.protected_ssrc, ssrc_));
  if (repairs_.size() >= kMaxRepairs) repairs_.erase(repairs_.begin());
  repairs_.push_back(std::move(r));
  return run();
}

std::optional<std::vector<std::uint8_t>> FlexFecReceiver::try_repair(const Repair& r, bool& finished) const {
  const RepairHeader& h = r.header;
  std::optional<std::size_t> lost;
  for (std::size_t o = 0; o <= kMaxOffset; ++o) {
    if (!h.mask.test(o) || find(static_cast<std::uint16_t>(h.sn_base + o))) continue;
    if (lost) return std::nullopt;  // two or more missing: not yet
    lost = o;
  }
  finished = true;
  if (!lost) return std::nullopt;
  std::uint8_t first = h.first_bits, second = h.second;
  std::uint16_t length = h.length_recovery;
  std::uint32_t timestamp = h.timestamp_recovery;
  for (std::size_t o = 0; o <= kMaxOffset; ++o) {
    if (!h.mask.test(o) || o == *lost) continue;
    const auto& b = find(static_cast<std::uint16_t>(h.sn_base + o))->bytes;
    first ^= b[0] & 0x3F;
    second ^= b[1];
    length ^= static_cast<std::uint16_t>(b.size() - rtp::kFixedHeaderSize);
    timestamp ^= big_endian::get32(b, 4);
  }
  // A length past the repair payload cannot be rebuilt (a damaged or
  // foreign repair).
  if (length > h.payload.size()) return std::nullopt;
  std::vector<std::uint8_t> out(rtp::kFixedHeaderSize + length);
  out[0] = static_cast<std::uint8_t>(0x80 | first);
  out[1] = second;
  big_endian::set16(out, 2, static_cast<std::uint16_t>(h.sn_base + *lost));
  big_endian::set32(out, 4, timestamp);
  big_endian::set32(out, 8, h.protected_ssrc);
  std::memcpy(out.data() + rtp::kFixedHeaderSize, h.payload.data(), length);
  for (std::size_t o = 0; o <= kMaxOffset; ++o) {
    if (!h.mask.test(o) || o == *lost) continue;
    const auto& b = find(static_cast<std::uint16_t>(h.sn_base + o))->bytes;
    const std::size_t n = std::min<std::size_t>(length, b.size() - rtp::kFixedHeaderSize);
    xor_into(out.data() + rtp::kFixedHeaderSize, b.data() + rtp::kFixedHeaderSize, n);
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> FlexFecReceiver::run() {
  std::vector<std::vector<std::uint8_t>> out;
  for (bool progress = true; progress;) {
    progress = false;
    for (std::size_t i = 0; i < repairs_.size();) {
      bool finished = false;
      auto rebuilt = try_repair(repairs_[i], finished);
      if (finished)
        repairs_.erase(repairs_.begin() + long(i));
      else
        ++i;
      if (rebuilt) {
        store(big_endian::get16(*rebuilt, 2), *rebuilt);
        out.push_back(std::move(*rebuilt));
        ++recovered_;
        progress = true;
      }
    }
  }
  return out;
}

}  // namespace qs::fec::flexfec
