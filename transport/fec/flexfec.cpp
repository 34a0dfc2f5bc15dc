/*
 * Writes and reads the XOR repair payload. build_repair folds every `count`-th packet of a group
 * into one buffer, and RepairHeader::parse splits such a buffer into recovery fields, a set of
 * offsets and a view of the XORed bytes. Both place offsets through mask_bit, so writer and reader
 * agree on where the k bits interrupt the mask.
 */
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

}  // namespace

void xor_into(std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  std::size_t i = 0;
  // memcpy keeps the word loads and stores free of alignment and aliasing
  // concerns; compilers turn them into plain (or vector) moves.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, out + i, 8);
    std::memcpy(&b, in + i, 8);
    a ^= b;
    std::memcpy(out + i, &a, 8);
  }
  for (; i < n; ++i) out[i] ^= in[i];
}

std::size_t mask_size(std::size_t largest_offset) { return largest_offset < 15 ? 2 : largest_offset < 46 ? 6 : 14; }

void build_repair(std::span<const std::span<const std::uint8_t>> group, std::size_t count, std::size_t index,
                  const RepairFields& fields, rtp::Packet& out) {
  // The mask size decides where the XORed bytes start, so a first walk finds it before the buffer
  // is sized. For 20 packets, count 3 and index 1, the offsets are 1, 4, ... 19: the mask takes 6
  // bytes and the body starts at byte 24.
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
    // Masking off the two version bits keeps R and F clear, which parse insists on.
    p[0] ^= pkt[0] & 0x3F;
    p[1] ^= pkt[1];
    length ^= static_cast<std::uint16_t>(pkt.size() - rtp::kFixedHeaderSize);
    xor_into(p.data() + 4, pkt.data() + 4, 4);
    // A shorter packet touches only its own length, which amounts to padding it with zeros.
    xor_into(p.data() + kHeaderSize + mask, pkt.data() + rtp::kFixedHeaderSize, pkt.size() - rtp::kFixedHeaderSize);
    const std::size_t bit = mask_bit(o);
    // Offset 19 is bit 21 of the string: byte 2 of the mask, value 0x04.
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
  // The shortest mask is 2 bytes, so this one check covers all the fixed reads below.
  if (b.size() < kHeaderSize + 2) return fail(fmt::format("FlexFEC repair of {} bytes is too short", b.size()));
  if (b[0] & 0xC0) return fail("FlexFEC repair with the R or F bit set");
  if (b[8] != 1) return fail(fmt::format("FlexFEC repair protecting {} streams", b[8]));
  RepairHeader h;
  h.first_bits = b[0] & 0x3F;
  h.second = b[1];
  h.length_recovery = big_endian::get16(b, 2);
  h.timestamp_recovery = big_endian::get32(b, 4);
  h.protected_ssrc = big_endian::get32(b, 12);
  h.sn_base = big_endian::get16(b, 16);
  // k bits at 0, 16 and 48 of the bit string; the mask ends after a set one.
  std::size_t bits = 0;
  // `bits` holds the end of the previous block, which is also where the next k bit sits. With bit
  // 0 clear and bit 16 set, the loop stops at 48 bits, a 6-byte mask.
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
  // This is a view, so the parsed bytes must outlive the header.
  h.payload = b.subspan(kHeaderSize + h.mask_bytes);
  return h;
}

}  // namespace qs::fec::flexfec
