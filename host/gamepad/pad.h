// The controller socket's wire: what the host agent writes to the menu-bar
// app, which presents up to four virtual game controllers on its behalf, and
// the app's acknowledgements.
//
// Every frame is 68 bytes; plugIn and unplug frames are answered with a
// 4-byte acknowledgement carrying the frame's sequence:
//
//    0        1          2          3          4                      68
//   +--------+----------+----------+----------+----------------------+
//   |  kind  | app slot | sequence |  length  | payload (zero past   |
//   | 1 .. 4 |  0 .. 3  |  8 bits  | 0/1/17/64| the length)          |
//   +--------+----------+----------+----------+----------------------+
//
//   ack:  kind answered | app slot answered | status (0 done) | sequence
//
// A report payload is built from a `PadState` in one of two layouts: the
// Xbox-style report (17 bytes, 16-bit sticks, 10-bit triggers) or the
// PlayStation-style report (64 bytes, byte-wide sticks and triggers).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qs::host::gamepad {

inline constexpr std::size_t kFrameSize = 68;
inline constexpr std::size_t kAckSize = 4;
inline constexpr std::size_t kMaxPayload = 64;
inline constexpr std::size_t kXboxReportSize = 17;
inline constexpr std::size_t kPlayStationReportSize = 64;
inline constexpr std::size_t kAppSlots = 4;

enum class PadKind : std::uint8_t { Xbox = 0, PlayStation = 1 };

std::string_view kind_name(PadKind kind);

// Button bits of `PadState::buttons`.
namespace button {
inline constexpr std::uint16_t kUp = 0x0001;
inline constexpr std::uint16_t kDown = 0x0002;
inline constexpr std::uint16_t kLeft = 0x0004;
inline constexpr std::uint16_t kRight = 0x0008;
inline constexpr std::uint16_t kStart = 0x0010;
inline constexpr std::uint16_t kBack = 0x0020;
inline constexpr std::uint16_t kLeftStick = 0x0040;
inline constexpr std::uint16_t kRightStick = 0x0080;
inline constexpr std::uint16_t kLeftShoulder = 0x0100;
inline constexpr std::uint16_t kRightShoulder = 0x0200;
inline constexpr std::uint16_t kHome = 0x0400;
inline constexpr std::uint16_t kA = 0x1000;
inline constexpr std::uint16_t kB = 0x2000;
inline constexpr std::uint16_t kX = 0x4000;
inline constexpr std::uint16_t kY = 0x8000;
}  // namespace button

// One controller state. Sticks: x grows to the right, y upwards. Triggers:
// 0 released to 255 fully pressed. All zero is the neutral state.
struct PadState {
  std::uint16_t buttons = 0;
  std::int16_t lx = 0;
  std::int16_t ly = 0;
  std::int16_t rx = 0;
  std::int16_t ry = 0;
  std::uint8_t lt = 0;
  std::uint8_t rt = 0;
  friend bool operator==(const PadState&, const PadState&) = default;
};

// Hats from the d-pad bits; opposite directions cancel. PlayStation style:
// 0 up, clockwise to 7 up-left, 8 centred. Xbox style: that plus 1, with
// centred as 0.
std::uint8_t playstation_hat(std::uint16_t buttons);
std::uint8_t xbox_hat(std::uint16_t buttons);

std::array<std::uint8_t, kXboxReportSize> xbox_report(const PadState& state);
std::array<std::uint8_t, kPlayStationReportSize> playstation_report(const PadState& state);

enum class PadFrameKind : std::uint8_t { PlugIn = 1, Report = 2, Unplug = 3, UnplugAll = 4 };

struct PadFrame {
  PadFrameKind kind = PadFrameKind::UnplugAll;
  std::uint8_t app_slot = 0;
  std::uint8_t sequence = 0;
  std::uint8_t length = 0;
  std::array<std::uint8_t, kMaxPayload> payload{};

  std::span<const std::uint8_t> content() const { return {payload.data(), length}; }
  friend bool operator==(const PadFrame&, const PadFrame&) = default;
};

// The frame with `payload` (at most 64 bytes) copied in.
PadFrame make_frame(PadFrameKind kind, std::uint8_t app_slot, std::uint8_t sequence,
                    std::span<const std::uint8_t> payload = {});
std::array<std::uint8_t, kFrameSize> encode_frame(const PadFrame& frame);
// Reads one frame as the app does, strictly: 68 bytes, a known kind, an app
// slot 0-3 (0 for unplugAll), the payload length its kind and layout allow,
// zeros past it.
Result<PadFrame> decode_frame(std::span<const std::uint8_t> bytes);

struct PadAck {
  std::uint8_t kind = 0;
  std::uint8_t app_slot = 0;
  std::uint8_t status = 0;
  std::uint8_t sequence = 0;
  friend bool operator==(const PadAck&, const PadAck&) = default;
};

std::array<std::uint8_t, kAckSize> encode_ack(const PadAck& ack);
PadAck decode_ack(std::span<const std::uint8_t, kAckSize> bytes);

// Matches acknowledgements against the one awaited: acknowledgements of
// other sequences (earlier frames whose wait already failed) are skipped, at
// most 8 of them. `feed` gives the outcome once there is one: done, "macOS
// refused the controller (code N)", or "no answer from the Quillstone app".
class AckMatcher {
 public:
  static constexpr int kMaxStale = 8;
  explicit AckMatcher(std::uint8_t awaited) : awaited_(awaited) {}
  std::optional<Result<void>> feed(const PadAck& ack);

 private:
  std::uint8_t awaited_;
  int stale_ = 0;
};

// `QUILLSTONE_PADS`: "fd:N" names the socket's descriptor (N a decimal
// 32-bit number, optional sign, not negative); everything else is an error
// whose text says why controllers cannot work. `value` is nullopt when the
// variable is unset or not valid UTF-8.
Result<int> pads_env(std::optional<std::string_view> value);
// The current process's `QUILLSTONE_PADS` for `pads_env`.
std::optional<std::string> pads_env_value();

}  // namespace qs::host::gamepad
