/*
 * Converts header extension values between raw bytes and small structs. The readers check the
 * length first through a shared helper and then pick out bits; the writers here refuse values
 * wider than their field.
 */
#include "transport/rtp/extensions.h"

#include <fmt/format.h>

#include "transport/rtp/wire.h"

namespace qs::rtp {
namespace {
// Sets only a lower bound: the readers ignore bytes after the first `n`.
error::Result<void> need(std::string_view what, std::span<const uint8_t> data, size_t n) {
  if (data.size() < n)
    return qs::unexpected(
        error::Error::OtherRtpErr(fmt::format("{} extension of {} bytes, needs {}", what, data.size(), n)));
  return {};
}
}  // namespace

error::Result<TransportCcExtension> TransportCcExtension::parse(std::span<const uint8_t> data) {
  if (auto ok = need("transport-wide sequence", data, 2); !ok) return qs::unexpected(ok.error());
  return TransportCcExtension{wire::get16(data, 0)};
}

error::Result<AbsSendTime> AbsSendTime::parse(std::span<const uint8_t> data) {
  if (auto ok = need("absolute send time", data, 3); !ok) return qs::unexpected(ok.error());
  return AbsSendTime{wire::get24(data, 0)};
}

error::Result<PlayoutDelay> PlayoutDelay::parse(std::span<const uint8_t> data) {
  if (auto ok = need("playout delay", data, 3); !ok) return qs::unexpected(ok.error());
  const uint32_t v = wire::get24(data, 0);
  // The upper 12 bits are the minimum: bytes 00 A0 14 give 0x00A014, so 10 and 20, or 100 ms and
  // 200 ms.
  return PlayoutDelay{uint16_t(v >> 12), uint16_t(v & 0xFFF)};
}

error::Result<std::array<uint8_t, 3>> PlayoutDelay::bytes() const {
  if (min_delay > 0xFFF || max_delay > 0xFFF) return qs::unexpected(error::Error::PlayoutDelayOverflow());
  const uint32_t v = uint32_t(min_delay) << 12 | max_delay;
  return std::array<uint8_t, 3>{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

error::Result<AudioLevel> AudioLevel::parse(std::span<const uint8_t> data) {
  if (auto ok = need("audio level", data, 1); !ok) return qs::unexpected(ok.error());
  return AudioLevel{(data[0] & 0x80) != 0, uint8_t(data[0] & 0x7F)};
}

error::Result<std::array<uint8_t, 1>> AudioLevel::bytes() const {
  // A larger level would spill into the top bit, which carries the voice flag. Level 30 with voice
  // set is written as 0x9E.
  if (level > 127) return qs::unexpected(error::Error::AudioLevelOverflow());
  return std::array<uint8_t, 1>{uint8_t((voice ? 0x80 : 0) | level)};
}

}  // namespace qs::rtp
