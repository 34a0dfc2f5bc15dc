// The virtual game controllers the app presents for the host agent: a
// controller socket (a Unix stream socket pair whose other end becomes the
// supervised agent's standard input), a reader of its 68-byte frames
// (protocol/pad.h), and a handler that plugs in, feeds and unplugs up to
// four virtual HID devices and answers plug-in and unplug frames.
//
// Per socket one reader thread and one handler thread; they meet through an
// unbounded queue, so the reader never waits for the handler. The handler
// owns the device table; when the stream ends it closes the socket and
// every controller of that socket disappears. Acknowledgements are written
// with MSG_NOSIGNAL: a peer that went away fails the write, it never raises
// SIGPIPE.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/process.h"
#include "platform/virtual_hid.h"

namespace qs::menubar {

// Serves one virtual device: answers the system's report requests.
class PadServer final : public platform::HidDeviceDelegate {
 public:
  explicit PadServer(std::uint8_t pad) : pad(pad) {}
  const std::uint8_t pad;  // the slot, 0 to 3

  // A zero-filled report of max(max_size, 2) bytes; byte 0 the requested
  // ID, and for ID 0x12 byte 1 the slot + 1.
  std::vector<std::uint8_t> get_report(platform::HidReportType type, std::optional<std::uint8_t> id,
                                       std::size_t max_size) override;
  // Accepted and ignored (the Xbox-style effect report included).
  void set_report(platform::HidReportType, std::optional<std::uint8_t>, std::span<const std::uint8_t>) override {}

  // The report descriptors: 283 bytes (Xbox style), 451 bytes (DualShock 4).
  static const std::vector<std::uint8_t>& xbox();
  static const std::vector<std::uint8_t>& dual_shock();
  // Two-digit hexadecimal bytes separated by spaces and line feeds.
  static std::vector<std::uint8_t> bytes(std::string_view text);
  static platform::HidDeviceProperties properties(std::uint8_t slot, bool play_station);
  // Starts serving the app's end of one controller socket; returns at once.
  static void serve(UniqueFd socket, std::shared_ptr<platform::VirtualHid> hid, Clock& clock);
};

// Pause after a plug-in before it is acknowledged (the system's time to
// show the new controller).
inline constexpr std::chrono::milliseconds kPlugInSettle{300};

class PadBridge {
 public:
  static constexpr std::string_view kEnvironmentKey = "QUILLSTONE_PADS";

  explicit PadBridge(std::shared_ptr<platform::VirtualHid> hid, Clock& clock = real_clock())
      : hid_(std::move(hid)), clock_(clock) {}

  bool entitled() const { return hid_->entitled(); }
  // The `QUILLSTONE_PADS` value when no socket is offered.
  std::string unavailable() const { return hid_->supported() ? "unavailable:build" : "unavailable:os"; }
  // The host's end of a fresh controller socket whose app end is being
  // served; none when virtual controllers are not possible here or the
  // socket pair cannot be made. Both ends are close-on-exec.
  std::optional<UniqueFd> open();

  platform::VirtualHid& hid() { return *hid_; }

 private:
  std::shared_ptr<platform::VirtualHid> hid_;
  Clock& clock_;
};

}  // namespace qs::menubar
