// The controller socket's readers over arbitrary bytes: the first byte picks
// the awaited sequence, the rest is read as an acknowledgement stream (as
// the host reads it) and as 68-byte frames (as the app reads them); valid
// frames must write back to the same bytes. The bytes are also read as a
// `QUILLSTONE_PADS` value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "host/gamepad/pad.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qs::host::gamepad;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> all(data, size);
  const std::span<const std::uint8_t> rest = all.subspan(1);

  AckMatcher matcher(all[0]);
  for (std::size_t at = 0; at + kAckSize <= rest.size(); at += kAckSize) {
    const auto ack = decode_ack(rest.subspan(at).first<kAckSize>());
    if (encode_ack(ack) != std::array<std::uint8_t, kAckSize>{rest[at], rest[at + 1], rest[at + 2], rest[at + 3]})
      std::abort();
    if (matcher.feed(ack)) break;
  }

  for (std::size_t at = 0; at + kFrameSize <= rest.size(); at += kFrameSize) {
    const auto bytes = rest.subspan(at, kFrameSize);
    auto frame = decode_frame(bytes);
    if (!frame) continue;
    const auto again = encode_frame(*frame);
    if (!std::equal(again.begin(), again.end(), bytes.begin())) std::abort();
  }
  (void)decode_frame(rest);

  (void)pads_env(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
