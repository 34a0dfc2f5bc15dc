// The app's frame reader and the report readers over any byte stream: the
// bytes are cut into reads of sizes taken from the input itself; every
// frame handed out is exactly the 68 bytes at its place in the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "protocol/pad.h"

using namespace qs::protocol::pad;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 97;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  FrameReader reader;
  std::size_t frames = 0;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    reader.feed(stream.subspan(at, std::min(step, stream.size() - at)), [&](const PadFrame& f) {
      const auto raw = stream.subspan(frames * kFrameSize, kFrameSize);
      if (static_cast<std::uint8_t>(f.kind) != raw[0] || f.app_slot != raw[1] || f.sequence != raw[2] ||
          f.length != raw[3] || std::memcmp(f.payload.data(), raw.data() + 4, kMaxPayload) != 0)
        std::abort();
      ++frames;
      if (auto x = read_xbox_report(f.payload)) (void)xbox_report(*x);
      if (auto p = read_playstation_report(f.payload)) (void)playstation_report(*p);
    });
  }
  if (frames != stream.size() / kFrameSize || reader.pending() != stream.size() % kFrameSize) std::abort();
  return 0;
}
