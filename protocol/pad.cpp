/*
 * Translates PadState into two report layouts and back, and packs frames and acknowledgements into
 * fixed-size byte arrays. On the sending side a report goes through make_frame and then
 * encode_frame. On the receiving side the bytes go through decode_frame, which checks them, or
 * frame_from_bytes, which takes them as they are, and the payload can then go to a report reader.
 * Builders and readers repeat the same byte offsets and bit positions, so a layout change has to
 * be made in both. The functions keep no state between calls.
 */
#include "protocol/pad.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/byte_order.h"

namespace qs::protocol::pad {

namespace {

bool pressed(std::uint16_t buttons, std::uint16_t bit) { return (buttons & bit) != 0; }

// The report's unsigned 16-bit stick value of an x position.
std::uint16_t stick_x(std::int16_t x) { return static_cast<std::uint16_t>(std::int32_t{x} + 32768); }
// Report y grows downwards: negated (−32768 held at 32767), then offset.
std::uint16_t stick_y(std::int16_t y) {
  // Plain negation of −32768 gives 32768, which the offset would carry to 65536 and wrap to 0,
  // turning full down into full up. Held at 32767 it becomes 65535, the same value −32767 gives.
  const std::int32_t negated = y == -32768 ? 32767 : -std::int32_t{y};
  return static_cast<std::uint16_t>(negated + 32768);
}
std::uint8_t high_byte(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
// 8-bit trigger to 10 bits: floor(v × 1023 / 255).
std::uint16_t trigger10(std::uint8_t v) { return static_cast<std::uint16_t>(std::uint32_t{v} * 1023 / 255); }

}  // namespace

std::uint8_t playstation_hat(std::uint16_t b) {
  const int h = int{pressed(b, button::kRight)} - int{pressed(b, button::kLeft)};
  const int v = int{pressed(b, button::kDown)} - int{pressed(b, button::kUp)};
  // Indexed by (v + 1) * 3 + (h + 1).
  static constexpr std::uint8_t kHat[9] = {7, 0, 1, 6, 8, 2, 5, 4, 3};
  // Up with right gives h = 1 and v = −1, so index 2 and hat 1. With nothing pressed, or opposites
  // cancelling, the index is 4, the centred 8.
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
  // Triggers take ten bits of a 16-bit field: 255 becomes 1023, and 128 becomes 513 after rounding
  // down.
  little_endian::set16(r, 9, trigger10(s.lt));
  little_endian::set16(r, 11, trigger10(s.rt));
  r[13] = xbox_hat(s.buttons);
  const auto b = s.buttons;
  // Each bool is promoted to int and shifted before the terms are joined. Bits 2 and 5 stay clear;
  // B with the right shoulder gives 0x82.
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
  // Sticks keep only their upper eight bits: a centred 32768 is 0x8000 and is sent as 0x80.
  r[1] = high_byte(stick_x(s.lx));
  r[2] = high_byte(stick_y(s.ly));
  r[3] = high_byte(stick_x(s.rx));
  r[4] = high_byte(stick_y(s.ry));
  // The hat is at most 8 and fits the low four bits, leaving the high four for the face buttons: A
  // alone gives 0x28.
  r[5] = static_cast<std::uint8_t>(playstation_hat(b) | pressed(b, button::kX) << 4 | pressed(b, button::kA) << 5 |
                                   pressed(b, button::kB) << 6 | pressed(b, button::kY) << 7);
  // Bits 2 and 3 are set as soon as a trigger leaves 0; the reader ignores them and takes the
  // analogue values from bytes 8 and 9.
  r[6] = static_cast<std::uint8_t>(pressed(b, button::kLeftShoulder) << 0 | pressed(b, button::kRightShoulder) << 1 |
                                   (s.lt != 0) << 2 | (s.rt != 0) << 3 | pressed(b, button::kBack) << 4 |
                                   pressed(b, button::kStart) << 5 | pressed(b, button::kLeftStick) << 6 |
                                   pressed(b, button::kRightStick) << 7);
  r[7] = pressed(b, button::kHome) ? 1 : 0;
  r[8] = s.lt;
  r[9] = s.rt;
  // These three bytes are the same for every state, and read_playstation_report does not look at
  // them.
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
  // A longer payload is cut to 64 bytes without an error. With a shorter one the rest stays zero,
  // as decode_frame demands.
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
  // The length byte above is sent as it stands, but the copy is capped, because a frame from
  // frame_from_bytes may carry a length over 64. Payload bytes past the length are sent as zero.
  std::copy_n(f.payload.begin(), std::min<std::size_t>(f.length, kMaxPayload), out.begin() + 4);
  return out;
}

Result<PadFrame> decode_frame(std::span<const std::uint8_t> bytes) {
  // Checked first, since the fixed indexes and the subspan below rely on the full size.
  if (bytes.size() != kFrameSize) return fail(fmt::format("a controller frame is 68 bytes, not {}", bytes.size()));
  PadFrame f;
  const std::uint8_t kind = bytes[0];
  // The range is checked before the cast, so the switch below meets only the four named kinds.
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
  // The accepted lengths are at most 64, so this start position stays inside the payload; the
  // length check must come first.
  if (std::any_of(payload.begin() + f.length, payload.end(), [](std::uint8_t b) { return b != 0; }))
    return fail("controller frame with bytes past its payload");
  if (f.kind == PadFrameKind::PlugIn && payload[0] > 1)
    return fail(fmt::format("controller frame plugs in unknown kind {}", payload[0]));
  std::copy(payload.begin(), payload.end(), f.payload.begin());
  return f;
}

// The span type fixes the size, but no value is checked: length may exceed 64, so check it before
// calling content().
PadFrame frame_from_bytes(std::span<const std::uint8_t, kFrameSize> bytes) {
  PadFrame f;
  f.kind = static_cast<PadFrameKind>(bytes[0]);
  f.app_slot = bytes[1];
  f.sequence = bytes[2];
  f.length = bytes[3];
  std::copy(bytes.begin() + 4, bytes.end(), f.payload.begin());
  return f;
}

std::array<std::uint8_t, kAckSize> encode_ack(const PadAck& a) { return {a.kind, a.app_slot, a.status, a.sequence}; }

// The braces fill PadAck in declaration order; all four fields are bytes, so reordering them would
// still compile but swap their meaning.
PadAck decode_ack(std::span<const std::uint8_t, kAckSize> b) { return {b[0], b[1], b[2], b[3]}; }


namespace {

std::int16_t from_stick_x(std::uint16_t v) { return static_cast<std::int16_t>(std::int32_t{v} - 32768); }
std::int16_t from_stick_y(std::uint16_t v) {
  // Both 0 and 1 read as 32767, since negating −32768 would not fit; 65535 reads as −32767.
  const std::int32_t negated = std::int32_t{v} - 32768;
  return static_cast<std::int16_t>(negated == -32768 ? 32767 : -negated);
}
// The 8-bit trigger whose 10-bit form is `t` (the smallest that gives it).
std::uint8_t from_trigger10(std::uint16_t t) {
  // Rounding up undoes the builder's rounding down: 513 gives 131837 / 1023, so 128 again.
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (std::uint32_t{t} * 255 + 1022) / 1023));
}
// The d-pad bits of a PlayStation hat value (0 up, clockwise; 8+ centred).
std::uint16_t buttons_of_hat(std::uint8_t hat) {
  using namespace button;
  static constexpr std::uint16_t kDirections[8] = {kUp, kUp | kRight, kRight, kDown | kRight,
                                                   kDown, kDown | kLeft, kLeft, kUp | kLeft};
  return hat < 8 ? kDirections[hat] : 0;
}
std::uint16_t bit_if(bool on, std::uint16_t bit) { return on ? bit : 0; }
bool bit_at(std::uint8_t byte, int n) { return ((byte >> n) & 1) != 0; }
// A stick from its high byte (the low byte taken as the middle of the range
// the high byte covers, so the neutral 0x80 reads as 0).
std::uint16_t widen(std::uint8_t high) { return static_cast<std::uint16_t>(high << 8 | (high == 0x80 ? 0 : high)); }

}  // namespace

std::optional<PadState> read_xbox_report(std::span<const std::uint8_t> r) {
  // Longer input is accepted and its extra bytes ignored; the size test comes first so that r[0]
  // exists.
  if (r.size() < kXboxReportSize || r[0] != 0x01) return std::nullopt;
  using namespace button;
  PadState s;
  s.lx = from_stick_x(little_endian::get16(r, 1));
  s.ly = from_stick_y(little_endian::get16(r, 3));
  s.rx = from_stick_x(little_endian::get16(r, 5));
  s.ry = from_stick_y(little_endian::get16(r, 7));
  s.lt = from_trigger10(little_endian::get16(r, 9) & 0x3FF);
  s.rt = from_trigger10(little_endian::get16(r, 11) & 0x3FF);
  const std::uint8_t hat = r[13] & 0x0F;
  // Hats 1 to 8 move down to the 0 to 7 numbering of buttons_of_hat; 0 and 9 to 15 count as
  // centred.
  s.buttons = buttons_of_hat(hat >= 1 && hat <= 8 ? static_cast<std::uint8_t>(hat - 1) : 8);
  s.buttons |= bit_if(bit_at(r[14], 0), kA) | bit_if(bit_at(r[14], 1), kB) | bit_if(bit_at(r[14], 3), kX) |
               bit_if(bit_at(r[14], 4), kY) | bit_if(bit_at(r[14], 6), kLeftShoulder) |
               bit_if(bit_at(r[14], 7), kRightShoulder) | bit_if(bit_at(r[15], 2), kBack) |
               bit_if(bit_at(r[15], 3), kStart) | bit_if(bit_at(r[15], 4), kHome) |
               bit_if(bit_at(r[15], 5), kLeftStick) | bit_if(bit_at(r[15], 6), kRightStick);
  return s;
}

std::optional<PadState> read_playstation_report(std::span<const std::uint8_t> r) {
  if (r.size() < kPlayStationReportSize || r[0] != 0x01) return std::nullopt;
  using namespace button;
  PadState s;
  // widen repeats the byte as the low half, except for 0x80: 0xFF becomes 65535 and reads as
  // 32767, while 0x00 reads as −32768.
  s.lx = from_stick_x(widen(r[1]));
  s.ly = from_stick_y(widen(r[2]));
  s.rx = from_stick_x(widen(r[3]));
  s.ry = from_stick_y(widen(r[4]));
  s.lt = r[8];
  s.rt = r[9];
  s.buttons = buttons_of_hat(r[5] & 0x0F);
  // Joined with |= to keep the d-pad bits set just above.
  s.buttons |= bit_if(bit_at(r[5], 4), kX) | bit_if(bit_at(r[5], 5), kA) | bit_if(bit_at(r[5], 6), kB) |
               bit_if(bit_at(r[5], 7), kY) | bit_if(bit_at(r[6], 0), kLeftShoulder) |
               bit_if(bit_at(r[6], 1), kRightShoulder) | bit_if(bit_at(r[6], 4), kBack) |
               bit_if(bit_at(r[6], 5), kStart) | bit_if(bit_at(r[6], 6), kLeftStick) |
               bit_if(bit_at(r[6], 7), kRightStick) | bit_if(bit_at(r[7], 0), kHome);
  return s;
}

}  // namespace qs::protocol::pad
