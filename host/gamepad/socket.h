// The host's open controller socket: a duplicate of the descriptor the
// menu-bar app handed over (`QUILLSTONE_PADS`), the app slots the host
// believes plugged, and the 8-bit frame sequence.
//
// Frame writes give up after 1 s and acknowledgement reads after 3 s, both
// measured on the socket's clock, so that a stalled app cannot hold the
// passthrough thread longer (and tests run these limits on a virtual clock).
// Writes never raise SIGPIPE.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "host/gamepad/pad.h"

namespace qs::host::gamepad {

inline constexpr auto kSendTimeout = std::chrono::seconds(1);
inline constexpr auto kReceiveTimeout = std::chrono::seconds(3);

class PadSocket {
 public:
  // Takes ownership of `fd`.
  PadSocket(int fd, Clock& clock);
  PadSocket(PadSocket&& other) noexcept;
  PadSocket& operator=(PadSocket&&) = delete;
  PadSocket(const PadSocket&) = delete;
  // Writes one unplugAll frame (its failure is ignored), then closes.
  ~PadSocket();

  // Increments the sequence (wrapping), then writes the whole frame. The
  // sequence stays incremented when the write fails.
  Result<std::uint8_t> write_frame(PadFrameKind kind, std::uint8_t app_slot, std::span<const std::uint8_t> payload);
  // Reads one 4-byte acknowledgement whole.
  Result<PadAck> read_ack();

  int descriptor() const { return fd_; }
  std::uint8_t sequence() const { return sequence_; }
  void set_sequence(std::uint8_t s) { sequence_ = s; }

  // True while the host believes a controller plugged in at that app slot.
  std::array<bool, kAppSlots> plugged{};

 private:
  Result<void> write_all(std::span<const std::uint8_t> bytes);
  int fd_ = -1;
  Clock* clock_;
  std::uint8_t sequence_ = 0;
};

// Opens a socket on a duplicate of `fd`: checks that it names a socket, sets
// the receive (3 s) and send (1 s) time-outs and writes one unplugAll frame
// (sequence 1), which clears whatever a previous run left plugged in. The
// inherited descriptor itself stays open.
Result<PadSocket> connect_descriptor(int fd, Clock& clock);
// `QUILLSTONE_PADS` through `pads_env`, then `connect_descriptor`.
Result<PadSocket> connect(Clock& clock);

// Writes a frame with no payload; the sequence number written.
Result<std::uint8_t> send_frame(PadSocket& socket, PadFrameKind kind, std::uint8_t app_slot);
// Waits for the acknowledgement of `sequence` (see `AckMatcher`).
Result<void> wait_ack(PadSocket& socket, std::uint8_t sequence);

}  // namespace qs::host::gamepad
