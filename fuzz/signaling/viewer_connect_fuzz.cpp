// The viewer's readers of outside bytes, chosen by the first input byte:
//   0  a realtime frame to an opened signal: parsed as the channel loop
//      does, a "signal" broadcast's envelope opened by a fixed sealing state
//      (session "fuzz-session", key bytes 0..31) that has accepted number
//      1000, so inputs reach decryption, the payload reader and the window;
//   1  standard-input bytes through the bounded line reader (bound 64 bytes
//      here, so that long lines are met) to the message reader;
//   2  a datagram through to_stream, the framed bytes through the cutter in
//      two pieces, and the datagram through the repeated-request memory;
//   3  a candidate line through prefer_direct.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/encoding.h"
#include "transport/signaling/envelope.h"
#include "transport/signaling/frames.h"
#include "viewer/connect/ice_interfaces.h"
#include "viewer/connect/security.h"
#include "viewer/connect/stdio.h"
#include "viewer/connect/turn_tunnel.h"

namespace {

qs::signaling::Key fixed_key() {
  qs::signaling::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

qs::viewer::ViewerSecurity make_security() {
  using namespace qs;
  viewer::Grant g;
  g.session = "fuzz-session";
  g.ticket = "fuzz-ticket";
  g.key = base64_encode(fixed_key());
  auto s = viewer::ViewerSecurity::create(g);
  if (!s) __builtin_trap();
  const protocol::SignalMessage bye(protocol::signal::Bye{"host", "fuzz-session"});
  auto env = signaling::seal_envelope(signaling::Aes256Gcm(fixed_key()), "fuzz-session", 1000, bye);
  if (!env || !s->open(*env)) __builtin_trap();
  return std::move(*s);
}

void frame_to_signal(std::string_view text) {
  using namespace qs;
  static const viewer::ViewerSecurity base = make_security();
  auto frame = signaling::parse_frame(text);
  if (!frame) return;
  if (frame->event != "broadcast" || signaling::text_member(frame->payload, "event") != "signal") return;
  viewer::ViewerSecurity security = base;  // each input starts from the same state
  auto opened = security.open(signaling::member(frame->payload, "payload"));
  if (opened && (opened->from() != "host" || opened->session_id() != "fuzz-session")) __builtin_trap();
}

void stdin_lines(std::string_view bytes) {
  qs::viewer::signal::LineReader reader(64);
  auto line = [](std::string_view l) {
    if (l.size() > 64) __builtin_trap();
    (void)qs::protocol::SignalMessage::from_json_text(l);
  };
  const std::size_t half = bytes.size() / 2;
  reader.feed(bytes.substr(0, half), line);
  reader.feed(bytes.substr(half), line);
  reader.end(line);
}

void datagram(qs::ByteView d) {
  using namespace qs::viewer::turn_tunnel;
  auto framed = to_stream(d);
  if (framed) {
    if (framed->size() % 4 != 0 && (*framed)[0] >= 0x40) __builtin_trap();
    Cutter cutter;
    const std::size_t half = framed->size() / 2;
    cutter.push(qs::ByteView(framed->data(), half));
    cutter.push(qs::ByteView(framed->data() + half, framed->size() - half));
    auto m = cutter.next();
    // A framed datagram is always one whole TURN message.
    if (!m || !*m || **m != *framed || cutter.buffered() != 0) __builtin_trap();
  }
  Cutter raw;
  raw.push(d);
  for (int i = 0; i < 64; ++i) {
    auto m = raw.next();
    if (!m || !*m) break;
  }
  Requests requests;
  const bool first = requests.first_time(d);
  if (!first) __builtin_trap();
  (void)requests.first_time(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      frame_to_signal(rest);
      break;
    case 1:
      stdin_lines(rest);
      break;
    case 2:
      datagram(qs::ByteView(data + 1, size - 1));
      break;
    default:
      (void)qs::viewer::ice_interfaces::prefer_direct(rest);
  }
  return 0;
}
