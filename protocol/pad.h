// The controller socket's wire, shared by the host agent (which writes
// frames and reads acknowledgements) and the menu-bar app (which presents up
// to four virtual game controllers and answers).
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
// PlayStation-style report (64 bytes, byte-wide sticks and triggers); the
// readers turn a report back into the state.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"

namespace qs::protocol::pad {

inline constexpr std::size_t kFrameSize = 68;
inline constexpr std::size_t kAckSize = 4;
inline constexpr std::size_t kMaxPayload = 64;
inline constexpr std::size_t kXboxReportSize = 17;
inline constexpr std::size_t kPlayStationReportSize = 64;
inline constexpr std::size_t kAppSlots = 4;

enum class PadKind : std::uint8_t { Xbox = 0, PlayStation = 1 };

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
// Reads one frame strictly, as the host's own checks want it: 68 bytes, a
// known kind, an app slot 0-3 (0 for unplugAll), the payload length its kind
// and layout allow, zeros past it.
Result<PadFrame> decode_frame(std::span<const std::uint8_t> bytes);
// Takes one frame as the app's frame handler does: every byte as it came
// (a kind outside 1-4, a slot above 3 or a length above 64 included; the
// handler decides what they mean).
PadFrame frame_from_bytes(std::span<const std::uint8_t, kFrameSize> bytes);

struct PadAck {
  std::uint8_t kind = 0;
  std::uint8_t app_slot = 0;
  std::uint8_t status = 0;
  std::uint8_t sequence = 0;
  friend bool operator==(const PadAck&, const PadAck&) = default;
};

std::array<std::uint8_t, kAckSize> encode_ack(const PadAck& ack);
PadAck decode_ack(std::span<const std::uint8_t, kAckSize> bytes);

// The inverse of the two report builders: the controller state a report
// carries (what a reader of the virtual device sees). Builders' reports come
// back unchanged through the builder; the PlayStation report keeps only the
// high byte of each stick. Nothing when the report is too short or not
// report 1.
std::optional<PadState> read_xbox_report(std::span<const std::uint8_t> report);
std::optional<PadState> read_playstation_report(std::span<const std::uint8_t> report);

// Assembles whole frames from a byte stream read in pieces of any size:
// `feed` hands out every frame completed by `bytes`; what is left of a
// partial frame waits for the next bytes (and is dropped with the reader
// when the stream ends).
class FrameReader {
 public:
  template <class F>
  void feed(std::span<const std::uint8_t> bytes, F&& on_frame) {
    while (!bytes.empty()) {
      const std::size_t take = std::min(kFrameSize - filled_, bytes.size());
      std::copy_n(bytes.begin(), take, buffer_.begin() + static_cast<std::ptrdiff_t>(filled_));
      filled_ += take;
      bytes = bytes.subspan(take);
      if (filled_ == kFrameSize) {
        filled_ = 0;
        on_frame(frame_from_bytes(buffer_));
      }
    }
  }
  // Bytes of a partial frame held.
  std::size_t pending() const { return filled_; }

 private:
  std::array<std::uint8_t, kFrameSize> buffer_{};
  std::size_t filled_ = 0;
};

}  // namespace qs::protocol::pad
