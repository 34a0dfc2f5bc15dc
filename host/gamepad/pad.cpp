#include "host/gamepad/pad.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/byte_order.h"
#include "base/env.h"
#include "base/utf8.h"

namespace qs::host::gamepad {

namespace {

bool pressed(std::uint16_t buttons, std::uint16_t bit) { return (buttons & bit) != 0; }

// The report's unsigned 16-bit stick value of an x position.
std::uint16_t stick_x(std::int16_t x) { return static_cast<std::uint16_t>(std::int32_t{x} + 32768); }
// Report y grows downwards: negated (−32768 held at 32767), then offset.
std::uint16_t stick_y(std::int16_t y) {
  const std::int32_t negated = y == -32768 ? 32767 : -std::int32_t{y};
  return static_cast<std::uint16_t>(negated + 32768);
}
std::uint8_t high_byte(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
// 8-bit trigger to 10 bits: floor(v × 1023 / 255).
std::uint16_t trigger10(std::uint8_t v) { return static_cast<std::uint16_t>(std::uint32_t{v} * 1023 / 255); }

}  // namespace

std::string_view kind_name(PadKind kind) { return kind == PadKind::PlayStation ? "DualShock 4" : "Xbox"; }

std::uint8_t playstation_hat(std::uint16_t b) {
  const int h = int{pressed(b, button::kRight)} - int{pressed(b, button::kLeft)};
  const int v = int{pressed(b, button::kDown)} - int{pressed(b, button::kUp)};
  // Indexed by (v + 1) * 3 + (h + 1).
  static constexpr std::uint8_t kHat[9] = {7, 0, 1, 6, 8, 2, 5, 4, 3};
  return kHat[(v + 1) * 3 + (h + 1)];
}

std::uint8_t xbox_hat(std::uint16_t b) {
  const std::uint8_t ps = playstation_hat(b);
  return ps == 8 ? 0 : static_cast<std::uint8_t>(ps + 1);
}

std::array<std::uint8_t, kXboxReportSize> xbox_report(const PadState& s) {
  std::array<std::uint8_t, kXboxReportSize> r{};
  r[0] = 0x01;
  little_endian::set16(r, 1, stick_x(s.lx));
  little_endian::set16(r, 3, stick_y(s.ly));
  little_endian::set16(r, 5, stick_x(s.rx));
  little_endian::set16(r, 7, stick_y(s.ry));
  little_endian::set16(r, 9, trigger10(s.lt));
  little_endian::set16(r, 11, trigger10(s.rt));
  r[13] = xbox_hat(s.buttons);
  const auto b = s.buttons;
  r[14] = static_cast<std::uint8_t>(pressed(b, button::kA) << 0 | pressed(b, button::kB) << 1 |
                                    pressed(b, button::kX) << 3 | pressed(b, button::kY) << 4 |
                                    pressed(b, button::kLeftShoulder) << 6 | pressed(b, button::kRightShoulder) << 7);
  r[15] = static_cast<std::uint8_t>(pressed(b, button::kBack) << 2 | pressed(b, button::kStart) << 3 |
                                    pressed(b, button::kHome) << 4 | pressed(b, button::kLeftStick) << 5 |
                                    pressed(b, button::kRightStick) << 6);
  r[16] = 0;
  return r;
}

std::array<std::uint8_t, kPlayStationReportSize> playstation_report(const PadState& s) {
  std::array<std::uint8_t, kPlayStationReportSize> r{};
  const auto b = s.buttons;
  r[0] = 0x01;
  r[1] = high_byte(stick_x(s.lx));
  r[2] = high_byte(stick_y(s.ly));
  r[3] = high_byte(stick_x(s.rx));
  r[4] = high_byte(stick_y(s.ry));
  r[5] = static_cast<std::uint8_t>(playstation_hat(b) | pressed(b, button::kX) << 4 | pressed(b, button::kA) << 5 |
                                   pressed(b, button::kB) << 6 | pressed(b, button::kY) << 7);
  r[6] = static_cast<std::uint8_t>(pressed(b, button::kLeftShoulder) << 0 | pressed(b, button::kRightShoulder) << 1 |
                                   (s.lt != 0) << 2 | (s.rt != 0) << 3 | pressed(b, button::kBack) << 4 |
                                   pressed(b, button::kStart) << 5 | pressed(b, button::kLeftStick) << 6 |
                                   pressed(b, button::kRightStick) << 7);
  r[7] = pressed(b, button::kHome) ? 1 : 0;
  r[8] = s.lt;
  r[9] = s.rt;
  r[30] = 0x1B;
  r[35] = 0x80;
  r[39] = 0x80;
  return r;
}

PadFrame make_frame(PadFrameKind kind, std::uint8_t app_slot, std::uint8_t sequence,
                    std::span<const std::uint8_t> payload) {
  PadFrame f;
  f.kind = kind;
  f.app_slot = app_slot;
  f.sequence = sequence;
  const std::size_t n = std::min(payload.size(), kMaxPayload);
  f.length = static_cast<std::uint8_t>(n);
  std::copy_n(payload.begin(), n, f.payload.begin());
  return f;
}

std::array<std::uint8_t, kFrameSize> encode_frame(const PadFrame& f) {
  std::array<std::uint8_t, kFrameSize> out{};
  out[0] = static_cast<std::uint8_t>(f.kind);
  out[1] = f.app_slot;
  out[2] = f.sequence;
  out[3] = f.length;
  std::copy_n(f.payload.begin(), std::min<std::size_t>(f.length, kMaxPayload), out.begin() + 4);
  return out;
}

Result<PadFrame> decode_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kFrameSize) return fail(fmt::format("a controller frame is 68 bytes, not {}", bytes.size()));
  PadFrame f;
  const std::uint8_t kind = bytes[0];
  if (kind < 1 || kind > 4) return fail(fmt::format("unknown controller frame kind {}", kind));
  f.kind = static_cast<PadFrameKind>(kind);
  f.app_slot = bytes[1];
  f.sequence = bytes[2];
  f.length = bytes[3];
  if (f.app_slot >= kAppSlots) return fail(fmt::format("controller frame for app slot {}", f.app_slot));
  bool length_ok = false;
  switch (f.kind) {
    case PadFrameKind::PlugIn: length_ok = f.length == 1; break;
    case PadFrameKind::Report: length_ok = f.length == kXboxReportSize || f.length == kPlayStationReportSize; break;
    case PadFrameKind::Unplug: length_ok = f.length == 0; break;
    case PadFrameKind::UnplugAll: length_ok = f.length == 0 && f.app_slot == 0; break;
  }
  if (!length_ok) return fail(fmt::format("controller frame of kind {} with payload length {}", kind, f.length));
  const auto payload = bytes.subspan(4);
  if (std::any_of(payload.begin() + f.length, payload.end(), [](std::uint8_t b) { return b != 0; }))
    return fail("controller frame with bytes past its payload");
  if (f.kind == PadFrameKind::PlugIn && payload[0] > 1)
    return fail(fmt::format("controller frame plugs in unknown kind {}", payload[0]));
  std::copy(payload.begin(), payload.end(), f.payload.begin());
  return f;
}

std::array<std::uint8_t, kAckSize> encode_ack(const PadAck& a) { return {a.kind, a.app_slot, a.status, a.sequence}; }

PadAck decode_ack(std::span<const std::uint8_t, kAckSize> b) { return {b[0], b[1], b[2], b[3]}; }

std::optional<Result<void>> AckMatcher::feed(const PadAck& ack) {
  if (ack.sequence == awaited_) {
    if (ack.status == 0) return Result<void>{};
    return Result<void>(fail(fmt::format("macOS refused the controller (code {})", ack.status)));
  }
  if (++stale_ >= kMaxStale) return Result<void>(fail("no answer from the Quillstone app"));
  return std::nullopt;
}

Result<int> pads_env(std::optional<std::string_view> value) {
  if (!value) return fail("controllers need the host started by the Quillstone app");
  if (*value == "unavailable:os") return fail("controllers need macOS 15 or later on this Mac");
  const auto unsupported = [] { return fail("this build of Quillstone has no controller support"); };
  constexpr std::string_view kPrefix = "fd:";
  if (!value->starts_with(kPrefix)) return unsupported();
  std::string_view digits = value->substr(kPrefix.size());
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return unsupported();
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return unsupported();
  if (negative) n = -n;
  if (n < 0 || n > std::numeric_limits<std::int32_t>::max()) return unsupported();
  return static_cast<int>(n);
}

std::optional<std::string> pads_env_value() {
  auto v = env_value("QUILLSTONE_PADS");
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace qs::host::gamepad
