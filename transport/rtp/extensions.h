// The header extensions the sessions negotiate: their URIs and the values
// they carry, each with a reader that checks the size and a writer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "transport/error.h"

namespace qs::rtp {

namespace uri {
// Transport-wide sequence number (draft-holmer-rmcat-transport-wide-cc-extensions-01).
inline constexpr std::string_view kTransportCc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kAbsSendTime = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
inline constexpr std::string_view kPlayoutDelay = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr std::string_view kSdesMid = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kSdesRtpStreamId = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view kSdesRepairedRtpStreamId =
    "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
inline constexpr std::string_view kAudioLevel = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
}  // namespace uri

// Transport-wide sequence number: 16 bits, big-endian.
struct TransportCcExtension {
  uint16_t sequence = 0;
  static error::Result<TransportCcExtension> parse(std::span<const uint8_t> data);
  std::array<uint8_t, 2> bytes() const { return {uint8_t(sequence >> 8), uint8_t(sequence)}; }
};

// Absolute send time: 24 bits, seconds in 6.18 fixed point (wrapping every
// 64 s).
struct AbsSendTime {
  uint32_t value = 0;
  // From a 64-bit NTP timestamp (32.32 fixed point).
  static AbsSendTime from_ntp(uint64_t ntp) { return {uint32_t(ntp >> 14) & 0xFFFFFF}; }
  static error::Result<AbsSendTime> parse(std::span<const uint8_t> data);
  std::array<uint8_t, 3> bytes() const { return {uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)}; }
};

// Playout delay: minimum and maximum, 12 bits each, in units of 10 ms.
struct PlayoutDelay {
  uint16_t min_delay = 0;
  uint16_t max_delay = 0;
  static error::Result<PlayoutDelay> parse(std::span<const uint8_t> data);
  // Fails when a value needs more than 12 bits.
  error::Result<std::array<uint8_t, 3>> bytes() const;
};

// Client-to-mixer audio level (RFC 6464): voice activity and level in -dBov.
struct AudioLevel {
  bool voice = false;
  uint8_t level = 0;  // 0-127
  static error::Result<AudioLevel> parse(std::span<const uint8_t> data);
  error::Result<std::array<uint8_t, 1>> bytes() const;
};

}  // namespace qs::rtp
