#include "transport/ice/demux.h"

#include "transport/util.h"

namespace qs::ice {

std::string_view to_string(PacketKind kind) {
  switch (kind) {
    case PacketKind::Unknown: return "unknown";
    case PacketKind::Stun: return "STUN";
    case PacketKind::Zrtp: return "ZRTP";
    case PacketKind::Dtls: return "DTLS";
    case PacketKind::ChannelData: return "ChannelData";
    case PacketKind::Quic: return "QUIC";
    case PacketKind::Rtp: return "RTP";
    case PacketKind::Rtcp: return "RTCP";
  }
  return "unknown";
}

PacketKind classify_packet(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return PacketKind::Unknown;
  const std::uint8_t b = datagram[0];
  if (b <= 3) return PacketKind::Stun;
  if (b <= 15) return PacketKind::Unknown;
  if (b <= 19) return PacketKind::Zrtp;
  if (b <= 63) return PacketKind::Dtls;
  if (b <= 79) return PacketKind::ChannelData;
  if (b <= 127) return PacketKind::Quic;
  if (b <= 191) {
    if (datagram.size() < 4) return PacketKind::Unknown;
    // The RTCP packet types 192..223 sit where an RTP marker bit and payload
    // type would; RTP payload types keep clear of them (RFC 5761).
    return util::is_rtcp(datagram) ? PacketKind::Rtcp : PacketKind::Rtp;
  }
  return PacketKind::Quic;
}

}  // namespace qs::ice
