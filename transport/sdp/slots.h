// The order in which the writer puts the modelled lines, as slot numbers.
// A line that is not modelled is kept with the slot of the modelled lines
// it followed (never lower than the slot of the kept line before it), and is
// written back right after that slot's lines.
#pragma once

#include <cstdint>

namespace qs::sdp::slot {

// Session level.
inline constexpr uint8_t kVersion = 0;
inline constexpr uint8_t kOrigin = 1;
inline constexpr uint8_t kSessionName = 2;
inline constexpr uint8_t kTiming = 3;
inline constexpr uint8_t kGroup = 4;
inline constexpr uint8_t kSessionIceUfrag = 5;
inline constexpr uint8_t kSessionIcePwd = 6;
inline constexpr uint8_t kSessionIceOptions = 7;
inline constexpr uint8_t kSessionFingerprint = 8;
inline constexpr uint8_t kSessionSetup = 9;
inline constexpr uint8_t kSessionLast = kSessionSetup;

// Media level.
inline constexpr uint8_t kMedia = 0;
inline constexpr uint8_t kConnection = 1;
inline constexpr uint8_t kIceUfrag = 2;
inline constexpr uint8_t kIcePwd = 3;
inline constexpr uint8_t kIceOptions = 4;
inline constexpr uint8_t kFingerprint = 5;
inline constexpr uint8_t kSetup = 6;
inline constexpr uint8_t kMid = 7;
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
