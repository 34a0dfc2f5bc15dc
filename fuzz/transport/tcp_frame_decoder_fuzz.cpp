// Feeds a byte stream to the RFC 4571 decoder in pieces whose sizes come from
// the input, and checks that the packets framed again give back the stream.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/tcp_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::vector<std::uint8_t> stream(data + 1, data + size);
  qs::tcp_framing::TcpFrameDecoder decoder;
  std::vector<std::uint8_t> again;
  for (std::size_t pos = 0; pos < stream.size(); pos += step) {
    const std::size_t n = std::min(step, stream.size() - pos);
    decoder.extend_from_slice(std::span(stream).subspan(pos, n));
    while (auto packet = decoder.next_packet()) {
      auto frame = qs::tcp_framing::frame_packet(*packet);
      if (!frame) std::abort();
      again.insert(again.end(), frame->begin(), frame->end());
    }
  }
  if (again.size() + decoder.buffered() != stream.size()) std::abort();
  if (!std::equal(again.begin(), again.end(), stream.begin())) std::abort();
  return 0;
}
