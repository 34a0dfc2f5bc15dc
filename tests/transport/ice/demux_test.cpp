/*
 * Checks that a received datagram is sorted to the right protocol from its leading bytes, which
 * lets several protocols share one socket. Each row of the table gives a name, the raw bytes and
 * the expected kind, and one parameterised test passes the bytes to the classifier. The rows sit
 * mostly at the edges of the first-byte ranges.
 */
#include "transport/ice/demux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qs::ice {
namespace {

struct Case {
  std::string name;
  std::vector<std::uint8_t> bytes;
  PacketKind kind;
};

class Demux : public ::testing::TestWithParam<Case> {};

TEST_P(Demux, ClassifiesByFirstByte) {
  EXPECT_EQ(classify_packet(GetParam().bytes), GetParam().kind) << to_string(GetParam().kind);
}

// The first byte decides except in 0x80 to 0xBF, which RTP and RTCP share. There the second byte
// separates them: 0xC8 is 200, an RTCP packet type, while 0xEF is the marker bit plus payload type
// 111 and so RTP. That range also needs more than two bytes, so {0x80, 0x60} is Unknown, though a
// single 0xFF is enough for Quic.
INSTANTIATE_TEST_SUITE_P(
    Ranges, Demux,
    ::testing::Values(Case{"Empty", {}, PacketKind::Unknown},
                      Case{"StunBindingRequest", {0x00, 0x01, 0x00, 0x00}, PacketKind::Stun},
                      Case{"StunTopOfRange", {0x03, 0x00}, PacketKind::Stun},
                      Case{"UnassignedFour", {0x04, 0x00, 0x00, 0x00}, PacketKind::Unknown},
                      Case{"UnassignedFifteen", {0x0F}, PacketKind::Unknown},
                      Case{"Zrtp", {0x10}, PacketKind::Zrtp},
                      Case{"DtlsChangeCipherSpec", {0x14, 0xFE, 0xFD}, PacketKind::Dtls},
                      Case{"DtlsHandshake", {0x16, 0xFE, 0xFD}, PacketKind::Dtls},
                      Case{"DtlsTopOfRange", {0x3F}, PacketKind::Dtls},
                      Case{"ChannelDataFirst", {0x40, 0x00, 0x00, 0x00}, PacketKind::ChannelData},
                      Case{"ChannelDataLast", {0x4F, 0xFF, 0x00, 0x00}, PacketKind::ChannelData},
                      Case{"QuicLowRange", {0x50, 0x00}, PacketKind::Quic},
                      Case{"RtpPayloadType96", {0x80, 0x60, 0x00, 0x01}, PacketKind::Rtp},
                      Case{"RtpMarkerPayloadType111", {0x80, 0xEF, 0x00, 0x01}, PacketKind::Rtp},
                      Case{"RtcpSenderReport", {0x80, 0xC8, 0x00, 0x06}, PacketKind::Rtcp},
                      Case{"RtcpTransportFeedback", {0x8F, 0xCD, 0x00, 0x04}, PacketKind::Rtcp},
                      Case{"RtpTooShort", {0x80, 0x60}, PacketKind::Unknown},
                      Case{"RtpTopOfRange", {0xBF, 0x00, 0x00, 0x00}, PacketKind::Rtp},
                      Case{"QuicLongHeader", {0xC0, 0x00, 0x00, 0x00}, PacketKind::Quic},
                      Case{"QuicTop", {0xFF}, PacketKind::Quic}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace qs::ice
