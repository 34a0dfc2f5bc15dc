// Feeds shard messages to the assembler: the input is a run of 29-byte
// records, each a 28-byte header and one byte that fills the shard's 1104
// bytes. No crash; a frame handed out has the length its header gave.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/fec/video_shard.h"

using namespace qs::fec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ShardAssembler assembler(3, 1 << 20);
  std::vector<uint8_t> message(kShardMessageSize);
  for (size_t pos = 0; pos + kShardHeaderSize + 1 <= size; pos += kShardHeaderSize + 1) {
    std::copy(data + pos, data + pos + kShardHeaderSize, message.begin());
    std::fill(message.begin() + kShardHeaderSize, message.end(), data[pos + kShardHeaderSize]);
    auto header = ShardHeader::parse(message);
    auto got = assembler.push(message);
    if (got && *got && (!header || (*got)->bytes.size() != header->frame_length)) std::abort();
  }
  (void)ShardHeader::parse(std::span<const uint8_t>(data, size));
  return 0;
}
