// Demultiplexing of the datagrams that arrive on one ICE socket: STUN, DTLS,
// RTP and RTCP (after DTLS-SRTP), and TURN ChannelData share the socket and
// are told apart by their first byte (RFC 7983, updated by RFC 9443):
//
//   first byte   protocol
//   +----------+
//   |   0..3   |  STUN (requests, responses, indications; TURN messages)
//   |   4..15  |  nothing: dropped
//   |  16..19  |  ZRTP (never spoken here: dropped)
//   |  20..63  |  DTLS
//   |  64..79  |  TURN ChannelData (channel numbers 0x4000..0x4FFF)
//   |  80..127 |  QUIC (never spoken here: dropped)
//   | 128..191 |  RTP or RTCP; RTCP when the second byte is 192..223
//   | 192..255 |  QUIC (dropped)
//   +----------+
//
// Only the first byte decides (and the second for RTP against RTCP); each
// layer still checks its own packet in full.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qs::ice {

enum class PacketKind : std::uint8_t { Unknown, Stun, Zrtp, Dtls, ChannelData, Quic, Rtp, Rtcp };

std::string_view to_string(PacketKind kind);

// The protocol of one datagram by its first bytes; an empty datagram, one in
// an unassigned range and RTP/RTCP shorter than its 4-byte minimum are Unknown.
PacketKind classify_packet(std::span<const std::uint8_t> datagram);

}  // namespace qs::ice
