// The order in which the writer puts the modelled lines, as slot numbers.
// A line that is not modelled is kept with the slot of the modelled lines
// it followed (never lower than the slot of the kept line before it), and is
// written back right after that slot's lines.
#pragma once

#include <cstdint>

namespace qs::sdp::slot {

// The ICE and DTLS lines stand at session or media level; at either they
// take five slots in a row, in this order from the level's first one.
namespace transport {
inline constexpr uint8_t kIceUfrag = 0;
inline constexpr uint8_t kIcePwd = 1;
inline constexpr uint8_t kIceOptions = 2;
inline constexpr uint8_t kFingerprint = 3;
inline constexpr uint8_t kSetup = 4;
inline constexpr uint8_t kCount = 5;
}  // namespace transport

// Session level.
inline constexpr uint8_t kVersion = 0;
inline constexpr uint8_t kOrigin = 1;
inline constexpr uint8_t kSessionName = 2;
inline constexpr uint8_t kTiming = 3;
inline constexpr uint8_t kGroup = 4;
inline constexpr uint8_t kSessionTransport = 5;
inline constexpr uint8_t kSessionLast = kSessionTransport + transport::kCount - 1;

// Media level.
inline constexpr uint8_t kMedia = 0;
inline constexpr uint8_t kConnection = 1;
inline constexpr uint8_t kTransport = 2;
inline constexpr uint8_t kMid = 7;
static_assert(kMid == kTransport + transport::kCount);
inline constexpr uint8_t kExtmap = 8;
inline constexpr uint8_t kDirection = 9;
inline constexpr uint8_t kMsid = 10;
inline constexpr uint8_t kRtcpMux = 11;
inline constexpr uint8_t kRtcpRsize = 12;
inline constexpr uint8_t kCodecs = 13;
inline constexpr uint8_t kSsrcGroup = 14;
inline constexpr uint8_t kSsrc = 15;
inline constexpr uint8_t kSctpPort = 16;
inline constexpr uint8_t kMaxMessageSize = 17;
inline constexpr uint8_t kCandidates = 18;
inline constexpr uint8_t kEndOfCandidates = 19;
inline constexpr uint8_t kMediaLast = kEndOfCandidates;

}  // namespace qs::sdp::slot
