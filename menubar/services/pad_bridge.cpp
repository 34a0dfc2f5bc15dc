/*
 * Carries game controller input from a local socket to virtual HID devices. `PadBridge::open`
 * makes a socket pair, gives one end to `PadServer::serve` and returns the other to the caller.
 * Two detached threads share the served end: one reads bytes and queues whole frames, the other
 * applies them in order to its device table and writes the answers. When the caller's end closes,
 * the reader returns, the queue ends, and the handler closes the socket and removes the devices.
 */
#include "menubar/services/pad_bridge.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <thread>

#include "base/clock_wait.h"
#include "base/thread_channel.h"
#include "protocol/pad.h"

namespace qs::menubar {
namespace {

using protocol::pad::PadAck;
using protocol::pad::PadFrame;
using protocol::pad::PadFrameKind;
namespace wire = protocol::pad;

// The Xbox-style descriptor: sticks (16 bits), triggers (10 bits), hat,
// 15 buttons, the Record button, and output report 3 (set effect).
constexpr std::string_view kXboxText =
      "05 01 09 05 A1 01 85 01\n"
      "09 01 A1 00 09 30 09 31 15 00 27 FF FF 00 00 95 02 75 10 81 02 C0\n"
      "09 01 A1 00 09 32 09 35 15 00 27 FF FF 00 00 95 02 75 10 81 02 C0\n"
      "05 02 09 C5 15 00 26 FF 03 95 01 75 0A 81 02 15 00 25 00 75 06 95 01 81 03\n"
      "05 02 09 C4 15 00 26 FF 03 95 01 75 0A 81 02 15 00 25 00 75 06 95 01 81 03\n"
      "05 01 09 39 15 01 25 08 35 00 46 3B 01 66 14 00 75 04 95 01 81 42\n"
      "75 04 95 01 15 00 25 00 35 00 45 00 65 00 81 03\n"
      "05 09 19 01 29 0F 15 00 25 01 75 01 95 0F 81 02 15 00 25 00 75 01 95 01 81 03\n"
      "05 0C 0A B2 00 15 00 25 01 95 01 75 01 81 02 15 00 25 00 75 07 95 01 81 03\n"
      "05 0F 09 21 85 03 A1 02 09 97 15 00 25 01 75 04 95 01 91 02 15 00 25 00 75 04 95 01 91 03\n"
      "09 70 15 00 25 64 75 08 95 04 91 02 09 50 66 01 10 55 0E 15 00 26 FF 00 75 08 95 01 91 02\n"
      "09 A7 15 00 26 FF 00 75 08 95 01 91 02 65 00 55 00 09 7C 15 00 26 FF 00 75 08 95 01 91 02 C0 C0\n";

// The DualShock 4 descriptor: report 1 input, output report 5, and the
// feature reports the system may ask for.
constexpr std::string_view kDualShockText =
      "05 01 09 05 A1 01 85 01 09 30 09 31 09 32 09 35 15 00 26 FF 00 75 08 95 04 81 02\n"
      "09 39 15 00 25 07 35 00 46 3B 01 65 14 75 04 95 01 81 42\n"
      "65 00 05 09 19 01 29 0E 15 00 25 01 75 01 95 0E 81 02\n"
      "06 00 FF 09 20 75 06 95 01 15 00 25 7F 81 02\n"
      "05 01 09 33 09 34 15 00 26 FF 00 75 08 95 02 81 02\n"
      "06 00 FF 09 21 95 36 81 02\n"
      "85 05 09 22 95 1F 91 02\n"
      "85 04 09 23 95 24 B1 02 85 02 09 24 95 24 B1 02 85 08 09 25 95 03 B1 02\n"
      "85 10 09 26 95 04 B1 02 85 11 09 27 95 02 B1 02\n"
      "85 12 06 02 FF 09 21 95 0F B1 02 85 13 09 22 95 16 B1 02\n"
      "85 14 06 05 FF 09 20 95 10 B1 02 85 15 09 21 95 2C B1 02\n"
      "06 80 FF 85 80 09 20 95 06 B1 02 85 81 09 21 95 06 B1 02 85 82 09 22 95 05 B1 02\n"
      "85 83 09 23 95 01 B1 02 85 84 09 24 95 04 B1 02 85 85 09 25 95 06 B1 02\n"
      "85 86 09 26 95 06 B1 02 85 87 09 27 95 23 B1 02 85 88 09 28 95 22 B1 02\n"
      "85 89 09 29 95 02 B1 02 85 90 09 30 95 05 B1 02 85 91 09 31 95 03 B1 02\n"
      "85 92 09 32 95 03 B1 02 85 93 09 33 95 0C B1 02 85 A0 09 40 95 06 B1 02\n"
      "85 A1 09 41 95 01 B1 02 85 A2 09 42 95 01 B1 02 85 A3 09 43 95 30 B1 02\n"
      "85 A4 09 44 95 0D B1 02 85 A5 09 45 95 15 B1 02 85 A6 09 46 95 15 B1 02\n"
      "85 F0 09 47 95 3F B1 02 85 F1 09 48 95 3F B1 02 85 F2 09 49 95 0F B1 02\n"
      "85 A7 09 4A 95 01 B1 02 85 A8 09 4B 95 01 B1 02 85 A9 09 4C 95 08 B1 02\n"
      "85 AA 09 4E 95 01 B1 02 85 B0 09 4F 95 39 B1 02 85 B1 09 50 95 39 B1 02\n"
      "85 B2 09 51 95 39 B1 02 85 B3 09 52 95 3F B1 02 C0\n";

// Valid slots are 0 to 3.
constexpr std::size_t kSlots = 4;

// `MSG_NOSIGNAL` turns a write to a closed peer into an error return instead of a SIGPIPE that
// could end the process.
void send_ack(int fd, const PadAck& ack) {
  const auto bytes = wire::encode_ack(ack);
  // One write; a short or failed one is not retried (the agent gives up on
  // a missing answer by itself).
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// The handler: frames strictly one after another, the device table its own.
void handle_frames(UniqueFd socket, CommandReceiver<PadFrame> frames, std::shared_ptr<platform::VirtualHid> hid,
                   Clock& clock) {
  // Only this thread touches the table, so it needs no lock. Its keys stay below `kSlots`, because
  // the plug-in case checks the slot before it stores a device.
  std::map<std::uint8_t, std::unique_ptr<platform::VirtualHidDevice>> table;
  while (auto next = frames.recv()) {
    const PadFrame& f = *next;
    switch (f.kind) {
      case PadFrameKind::Report: {
        // A report for a slot with no device is dropped without an answer, for instance one sent
        // after a failed plug-in.
        auto it = table.find(f.app_slot);
        if (it == table.end()) break;
        // The length comes from the frame, so it is capped before it sizes the span over the
        // payload.
        const std::size_t n = std::min<std::size_t>(f.length, wire::kMaxPayload);
        (void)it->second->dispatch(std::span(f.payload.data(), n));
        break;
      }
      case PadFrameKind::PlugIn: {
        // The old device must go before its successor is created, because both would carry the
        // same serial number and unique id. It also means a failed plug-in leaves the slot empty.
        table.erase(f.app_slot);
        if (f.app_slot >= kSlots) {
          // In an answer the first number is 1 for a plug-in and 3 for an unplug, the third 0 for
          // success and 1 for failure. The sequence number is the request's own, so the sender can
          // match the two.
          send_ack(socket.get(), {1, f.app_slot, 1, f.sequence});
          break;
        }
        // A first payload byte of 1 chooses the `play_station` identity, and any other value the
        // Xbox one.
        auto device = hid->create(PadServer::properties(f.app_slot, f.payload[0] == 1));
        if (!device || !(*device)->activate(std::make_shared<PadServer>(f.app_slot))) {
          send_ack(socket.get(), {1, f.app_slot, 1, f.sequence});
          break;
        }
        table[f.app_slot] = std::move(*device);
        // Success is reported only after the settle time. The wait holds up the frames of all
        // slots, but the reader keeps queueing them, so their order is kept.
        block_until(clock, clock.now() + kPlugInSettle);
        send_ack(socket.get(), {1, f.app_slot, 0, f.sequence});
        break;
      }
      case PadFrameKind::Unplug:
        // Unplugging an empty slot does nothing and is still answered with success. `UnplugAll`
        // below gets no answer.
        table.erase(f.app_slot);
        send_ack(socket.get(), {3, f.app_slot, 0, f.sequence});
        break;
      case PadFrameKind::UnplugAll:
        table.clear();
        break;
      default:
        break;
    }
  }
  // The stream ended: the app's end closes, every controller goes.
  socket.reset();
  // The devices are dropped after the socket, so the peer can see the end of the stream before the
  // controllers have gone.
  table.clear();
}

// The reader: whole 68-byte frames into the queue until end of file or an
// error (a partial frame is dropped).
void read_frames(int fd, CommandSender<PadFrame> frames) {
  // Kept across reads because a read can end inside a frame. Of 100 bytes, 68 make one frame and
  // 32 wait here for the 36 that complete the next.
  wire::FrameReader reader;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Returning destroys the sender, which is what ends the handler's loop.
    if (got <= 0) return;
    reader.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(got)),
                [&](const PadFrame& f) { (void)frames.try_send(f); });
  }
}

}  // namespace

// Reads hexadecimal numbers parted by spaces or line feeds: "05 A1\n09" becomes the bytes 5, 161
// and 9. Empty pieces between two separators are skipped, so the line layout of the tables does
// not matter.
std::vector<std::uint8_t> PadServer::bytes(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find_first_of(" \n", at);
    const auto piece = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!piece.empty()) {
      unsigned value = 0;
      std::from_chars(piece.data(), piece.data() + piece.size(), value, 16);
      out.push_back(static_cast<std::uint8_t>(value));
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

const std::vector<std::uint8_t>& PadServer::xbox() {
  // Parsed on first use and then shared. The language makes this initialisation thread-safe, which
  // matters because each served socket has its own handler thread.
  static const std::vector<std::uint8_t> d = bytes(kXboxText);
  return d;
}

const std::vector<std::uint8_t>& PadServer::dual_shock() {
  static const std::vector<std::uint8_t> d = bytes(kDualShockText);
  return d;
}

platform::HidDeviceProperties PadServer::properties(std::uint8_t slot, bool play_station) {
  platform::HidDeviceProperties p;
  // Numbered from 1, so slot 0 gives "QUILLSTONE-1" and slot 3 "QUILLSTONE-4". The number depends
  // on the slot alone, not on the kind of controller.
  const std::string n = std::to_string(int{slot} + 1);
  if (play_station) {
    p.descriptor = dual_shock();
    p.vendor_id = 0x054C;
    p.product_id = 0x09CC;
    p.transport = platform::HidTransport::Usb;
    p.product = "Wireless Controller";
    p.manufacturer = "Sony Interactive Entertainment";
    p.version = 0x0100;
  } else {
    p.descriptor = xbox();
    p.vendor_id = 0x045E;
    p.product_id = 0x0B13;
    p.transport = platform::HidTransport::BluetoothLowEnergy;
    p.product = "Xbox Wireless Controller";
    p.manufacturer = "Microsoft";
    p.version = 0x0509;
  }
  p.serial_number = "QUILLSTONE-" + n;
  p.unique_id = "com.quillstone.controller." + n;
  return p;
}

std::vector<std::uint8_t> PadServer::get_report(platform::HidReportType, std::optional<std::uint8_t> id,
                                                std::size_t max_size) {
  // At least two bytes, so that the writes to `out[0]` and `out[1]` stay in range even for a
  // `max_size` of 0. Apart from those two, the answer is all zeros.
  std::vector<std::uint8_t> out(std::max<std::size_t>(max_size, 2), 0);
  if (id) {
    out[0] = *id;
    // Pad 0 answers 0x12 0x01 and pad 3 answers 0x12 0x04, so this report differs from pad to pad.
    if (*id == 0x12) out[1] = static_cast<std::uint8_t>(pad + 1);
  }
  return out;
}

void PadServer::serve(UniqueFd socket, std::shared_ptr<platform::VirtualHid> hid, Clock& clock) {
  // Unbounded, so a full queue never holds up the reader while the handler waits out a plug-in.
  auto [sender, receiver] = make_command_channel<PadFrame>(kUnbounded);
  // Taken before the socket is moved away. The reader only borrows the number; the handler owns
  // the socket and closes it once the reader has dropped its sender, so no read can hit a reused
  // descriptor.
  const int fd = socket.get();
  std::thread(read_frames, fd, std::move(sender)).detach();
  // The thread holds `hid` by shared ownership but `clock` only by reference, so the clock must
  // outlive this detached thread.
  std::thread(handle_frames, std::move(socket), std::move(receiver), std::move(hid), std::ref(clock)).detach();
}

std::optional<UniqueFd> PadBridge::open() {
  if (!hid_->supported() || !hid_->entitled()) return std::nullopt;
  int fds[2];
  // Close-on-exec keeps both ends out of child processes that are not handed them on purpose. A
  // stray copy of the returned end would keep the stream open and the controllers plugged in.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  PadServer::serve(UniqueFd(fds[0]), hid_, clock_);
  return UniqueFd(fds[1]);
}

}  // namespace qs::menubar
