// FlexFEC-03 repair packets (draft-ietf-payload-flexible-fec-scheme-03, the
// "flexfec-03" video codec) as the host sends them: XOR repairs over a group
// of consecutive packets of one video stream, with a flexible mask. The
// writer serves the sender; the parser serves the receiving side's `Decoder`
// (flexfec_decoder.h), which rebuilds lost packets.
//
// Repair RTP payload (big-endian):
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |R|F| P,X,CC rec. |  M,PT recovery  |      length recovery      |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                      timestamp recovery                       |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  SSRCCount = 1  |            reserved = 0                     |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                        protected SSRC                         |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |           SN base           |k|   mask, offsets 0-14          |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |k|                  mask, offsets 15-45 (optional)             |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |k|                  mask, offsets 46-108 (optional, 8 bytes)   |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |               repair payload: XOR of bytes 12.. ...           |
//
// A `k` bit of 1 ends the mask (2, 6 or 14 bytes). Mask bit o (offset from
// SN base) is 1 when the repair protects that packet (SN base + o, modulo
// 65536). The reserved bits are not read. Length recovery is the
// XOR of (packet length − 12); the repair payload is as long as the longest
// protected packet less 12, shorter packets counting as zeros.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "transport/rtp/packet.h"

namespace qs::fec::flexfec {

inline constexpr std::size_t kHeaderSize = 18;  // before the mask
inline constexpr std::size_t kMaxOffset = 108;

// The mask size for the largest protected offset (0-108): 2, 6 or 14.
std::size_t mask_size(std::size_t largest_offset);

// What a repair's RTP header and FlexFEC header carry besides the XORs.
struct RepairFields {
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t repair_ssrc = 0;
  std::uint32_t protected_ssrc = 0;
  std::uint16_t sn_base = 0;
};

// Builds repair `index` of `count` over `group` (serialized RTP packets in
// sequence order from SN base): it protects offsets index, index + count,
// index + 2·count, ... Writes `out` (RTP header fields and payload, the
// payload in one buffer of its final size). Needs index < count, a group of
// at most 109 packets and each packet at least 12 bytes long.
void build_repair(std::span<const std::span<const std::uint8_t>> group, std::size_t count, std::size_t index,
                  const RepairFields& fields, rtp::Packet& out);

// A parsed repair payload; `payload` points into the parsed bytes.
struct RepairHeader {
  std::uint8_t first_bits = 0;  // P, X, CC recovery (6 bits)
  std::uint8_t second = 0;      // M, PT recovery
  std::uint16_t length_recovery = 0;
  std::uint32_t timestamp_recovery = 0;
  std::uint32_t protected_ssrc = 0;
  std::uint16_t sn_base = 0;
  std::bitset<kMaxOffset + 1> mask;
  std::size_t mask_bytes = 0;
  std::span<const std::uint8_t> payload;

  // R and F clear, SSRCCount 1, the whole mask there with its final k bit
  // set, at least one packet protected. The reserved bits are ignored.
  static Result<RepairHeader> parse(std::span<const std::uint8_t> repair_payload);
};

// out[i] ^= in[i] for i < n, a machine word at a time.
void xor_into(std::uint8_t* out, const std::uint8_t* in, std::size_t n);

}  // namespace qs::fec::flexfec
