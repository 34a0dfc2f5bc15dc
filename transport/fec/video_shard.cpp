/*
 * Carries a video frame as fixed-size messages that survive losses. On the sending side
 * `ShardCutter` splits the frame by `plan_blocks`, writes a header before each shard and has
 * `encode` fill the parity bodies. On the receiving side `ShardAssembler` validates a header,
 * files the shard under its frame and block, and calls `finish` once every block has enough
 * shards. Both sides derive the block layout from the frame length through the same plan, so a
 * change to it must reach both. One counter stamps open and finished frames to find the oldest.
 */
#include "transport/fec/video_shard.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "transport/fec/reed_solomon.h"

namespace qs::fec {
namespace {

// Written byte by byte, so the result does not depend on the host's byte order.
void put16le(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32le(std::uint8_t* p, std::uint32_t v) {
  put16le(p, static_cast<std::uint16_t>(v));
  put16le(p + 2, static_cast<std::uint16_t>(v >> 16));
}
std::uint16_t get16le(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// The high half is widened to 32 unsigned bits before the shift, which would otherwise overflow a
// signed int.
std::uint32_t get32le(const std::uint8_t* p) { return std::uint32_t{get16le(p)} | std::uint32_t{get16le(p + 2)} << 16; }

// Gives 0 for a = 0, which is why shard counts are raised to at least 1 by the callers. `b` must
// not be 0.
std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

}  // namespace

// The offsets are the wire layout and must stay in step with `parse`, which also refuses nonzero
// reserved bytes.
void ShardHeader::write(std::span<std::uint8_t, kShardHeaderSize> out) const {
  std::uint8_t* p = out.data();
  p[0] = kShardVersion;
  p[1] = keyframe ? 1 : 0;
  p[2] = block_index;
  p[3] = block_count;
  put32le(p + 4, frame_sequence);
  put32le(p + 8, frame_length);
  put32le(p + 12, capture_time_us);
  put32le(p + 16, block_offset);
  put16le(p + 20, static_cast<std::uint16_t>(kShardSize));
  p[22] = shard_index;
  p[23] = data_shards;
  p[24] = parity_shards;
  p[25] = p[26] = p[27] = 0;
}

Result<ShardHeader> ShardHeader::parse(std::span<const std::uint8_t> message) {
  // The exact size comes first, so the fixed offsets read below lie inside the message.
  if (message.size() != kShardMessageSize)
    return fail(fmt::format("video shard of {} bytes (expected {})", message.size(), kShardMessageSize));
  const std::uint8_t* p = message.data();
  if (p[0] != kShardVersion) return fail(fmt::format("video shard version {}", p[0]));
  if (p[1] > 1) return fail(fmt::format("video shard keyframe flag {}", p[1]));
  if (get16le(p + 20) != kShardSize) return fail(fmt::format("video shard size {}", get16le(p + 20)));
  if (p[25] || p[26] || p[27]) return fail("video shard with reserved bytes set");
  ShardHeader h;
  h.keyframe = p[1] == 1;
  h.block_index = p[2];
  h.block_count = p[3];
  h.frame_sequence = get32le(p + 4);
  h.frame_length = get32le(p + 8);
  h.capture_time_us = get32le(p + 12);
  h.block_offset = get32le(p + 16);
  h.shard_index = p[22];
  h.data_shards = p[23];
  h.parity_shards = p[24];
  // Also refuses a block count of 0. `push` relies on this and on the shard index check when it
  // indexes its vectors.
  if (h.block_index >= h.block_count)
    return fail(fmt::format("video shard block {} of {}", h.block_index, h.block_count));
  if (h.data_shards < 1 || h.data_shards > kMaxDataShardsPerBlock)
    return fail(fmt::format("video shard block with {} data shards", h.data_shards));
  if (std::size_t{h.data_shards} + h.parity_shards > kMaxShards)
    return fail(fmt::format("video shard block {}+{}", h.data_shards, h.parity_shards));
  if (h.shard_index >= std::size_t{h.data_shards} + h.parity_shards)
    return fail(fmt::format("video shard index {} in a block {}+{}", h.shard_index, h.data_shards, h.parity_shards));
  // The frame length rounded up to whole shards, at least one, so an empty frame still has room
  // for a single shard.
  const std::size_t padded = std::max<std::size_t>(1, ceil_div(h.frame_length, kShardSize)) * kShardSize;
  // The sum is made in size_t, so an offset near the 32-bit limit does not wrap there and slip
  // under the bound.
  if (h.block_offset % kShardSize != 0 || std::size_t{h.block_offset} + h.data_shards * kShardSize > padded)
    return fail(fmt::format("video shard block at {} with {} data shards outside a frame of {} bytes",
                            h.block_offset, h.data_shards, h.frame_length));
  return h;
}

Result<std::vector<BlockPlan>> plan_blocks(std::size_t frame_length, std::uint8_t parity_percent) {
  if (frame_length > kMaxShardedFrame)
    return fail(fmt::format("frame of {} bytes is too long for video shards", frame_length));
  const std::size_t n = std::max<std::size_t>(1, ceil_div(frame_length, kShardSize));
  const std::size_t blocks = ceil_div(n, kMaxDataShardsPerBlock);
  // Shards are spread evenly rather than filling the first blocks to the maximum: 10 shards in 3
  // blocks give s = 4 and blocks of 4, 4 and 2.
  const std::size_t s = ceil_div(n, blocks);
  std::vector<BlockPlan> out;
  out.reserve(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t k = std::min(n - b * s, s);
    // Rounded up, with one parity shard as the minimum: 6 data shards at 20 percent get 2, and 0
    // percent still gives 1.
    const std::size_t m = std::max<std::size_t>(1, ceil_div(k * parity_percent, 100));
    out.push_back({b * s, k, m});
  }
  return out;
}

Result<std::span<const std::vector<std::uint8_t>>> ShardCutter::cut(const ShardFrame& frame) {
  const auto plan = QS_TRY(plan_blocks(frame.bytes.size(), frame.parity_percent));
  std::size_t total = 0;
  for (const auto& b : plan) total += b.data + b.parity;
  // The list grows but does not shrink, so buffers are reused from frame to frame. It must reach
  // its size before the loop, which keeps spans into the messages. The returned span covers the
  // first `total` messages and their contents last until the next cut.
  if (messages_.size() < total) messages_.resize(total);
  ShardHeader h;
  h.keyframe = frame.keyframe;
  h.block_count = static_cast<std::uint8_t>(plan.size());
  h.frame_sequence = frame.sequence;
  h.frame_length = static_cast<std::uint32_t>(frame.bytes.size());
  h.capture_time_us = frame.capture_time_us;
  std::vector<std::span<const std::uint8_t>> data;
  std::vector<std::span<std::uint8_t>> parity;
  std::size_t at = 0;
  for (std::size_t b = 0; b < plan.size(); ++b) {
    const BlockPlan& block = plan[b];
    h.block_index = static_cast<std::uint8_t>(b);
    h.block_offset = static_cast<std::uint32_t>(block.first_shard * kShardSize);
    h.data_shards = static_cast<std::uint8_t>(block.data);
    h.parity_shards = static_cast<std::uint8_t>(block.parity);
    data.clear();
    parity.clear();
    for (std::size_t i = 0; i < block.data + block.parity; ++i) {
      std::vector<std::uint8_t>& msg = messages_[at + i];
      msg.resize(kShardMessageSize);
      h.shard_index = static_cast<std::uint8_t>(i);
      h.write(std::span<std::uint8_t, kShardHeaderSize>(msg.data(), kShardHeaderSize));
      std::span<std::uint8_t> body(msg.data() + kShardHeaderSize, kShardSize);
      if (i < block.data) {
        const std::size_t from = (block.first_shard + i) * kShardSize;
        // Past the end of the frame nothing is copied. The rest of the body is cleared explicitly,
        // since a reused buffer still holds bytes of an earlier frame and the parity is computed
        // over the padding too.
        const std::size_t n = from < frame.bytes.size() ? std::min(kShardSize, frame.bytes.size() - from) : 0;
        if (n) std::memcpy(body.data(), frame.bytes.data() + from, n);
        std::memset(body.data() + n, 0, kShardSize - n);
        data.push_back(body);
      } else {
        parity.push_back(body);
      }
    }
    // Runs once the block's data bodies are filled, and writes the parity bodies in place behind
    // their headers.
    QS_TRY(encode(data, parity));
    at += block.data + block.parity;
  }
  return std::span<const std::vector<std::uint8_t>>(messages_.data(), total);
}

// Keeps the 64 most recently stamped sequences; beyond that the lowest stamp leaves.
void ShardAssembler::remember_finished(std::uint32_t sequence) {
  finished_[sequence] = ++counter_;
  if (finished_.size() > 64) {
    auto oldest = std::min_element(finished_.begin(), finished_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    finished_.erase(oldest);
  }
}

Result<std::optional<AssembledFrame>> ShardAssembler::push(std::span<const std::uint8_t> message) {
  const ShardHeader h = QS_TRY(ShardHeader::parse(message));
  // Late shards of a completed or given-up frame end here; otherwise they would open the frame
  // anew.
  if (finished_.count(h.frame_sequence)) return std::optional<AssembledFrame>();
  // Checked before anything is allocated for the frame.
  if (h.frame_length > max_frame_length_)
    return fail(fmt::format("video shard frame of {} bytes is longer than the limit of {}", h.frame_length,
                            max_frame_length_));
  auto it = frames_.find(h.frame_sequence);
  if (it == frames_.end()) {
    // The percentage does not matter here, as just the data counts and offsets of the plan are
    // used; the parity count comes from the block's first shard.
    const auto plan = QS_TRY(plan_blocks(h.frame_length, 0));
    if (plan.size() != h.block_count)
      return fail(fmt::format("video shard frame of {} bytes in {} blocks (expected {})", h.frame_length,
                              h.block_count, plan.size()));
    if (frames_.size() >= max_frames_) {
      // Oldest means opened first, not lowest sequence number. Its sequence is remembered before
      // the erase, which invalidates the iterator.
      auto oldest = std::min_element(frames_.begin(), frames_.end(),
                                     [](const auto& a, const auto& b) { return a.second.age < b.second.age; });
      remember_finished(oldest->first);
      frames_.erase(oldest);
      ++given_up_;
    }
    Frame f;
    f.first = h;
    f.age = ++counter_;
    f.blocks.resize(plan.size());
    for (std::size_t b = 0; b < plan.size(); ++b) {
      f.blocks[b].data = plan[b].data;
      f.blocks[b].offset = static_cast<std::uint32_t>(plan[b].first_shard * kShardSize);
    }
    it = frames_.emplace(h.frame_sequence, std::move(f)).first;
  }
  Frame& f = it->second;
  if (h.frame_length != f.first.frame_length || h.block_count != f.first.block_count ||
      h.keyframe != f.first.keyframe || h.capture_time_us != f.first.capture_time_us)
    return fail(fmt::format("video shard disagrees with the other shards of frame {}", h.frame_sequence));
  // In range, because the header's index is below its block count and that count equals the number
  // of planned blocks.
  Block& b = f.blocks[h.block_index];
  if (h.data_shards != b.data || h.block_offset != b.offset)
    return fail(fmt::format("video shard block {} of frame {} at {} with {} data shards (expected {} at {})",
                            h.block_index, h.frame_sequence, h.block_offset, h.data_shards, b.data, b.offset));
  // The first shard of a block fixes its parity count and allocates its storage. Later shards must
  // agree, which keeps their index within `present` and `shards`.
  if (b.shards.empty()) {
    b.parity = h.parity_shards;
    b.shards.assign((b.data + b.parity) * kShardSize, 0);
    b.present.assign(b.data + b.parity, false);
  } else if (h.parity_shards != b.parity) {
    return fail(fmt::format("video shard block {} of frame {} with {} parity shards (expected {})", h.block_index,
                            h.frame_sequence, h.parity_shards, b.parity));
  }
  // Duplicates must not raise `have`, which counts distinct shards; a finished block needs no
  // more.
  if (b.done || b.present[h.shard_index]) return std::optional<AssembledFrame>();
  std::memcpy(b.shards.data() + h.shard_index * kShardSize, message.data() + kShardHeaderSize, kShardSize);
  b.present[h.shard_index] = true;
  // Any b.data distinct shards are enough: with 4 data shards the fourth arrival completes the
  // block, be it data or parity.
  if (++b.have < b.data) return std::optional<AssembledFrame>();
  b.done = true;
  if (++f.blocks_done < f.blocks.size()) return std::optional<AssembledFrame>();
  return finish(h.frame_sequence, f);
}

Result<std::optional<AssembledFrame>> ShardAssembler::finish(std::uint32_t sequence, Frame& f) {
  AssembledFrame out;
  out.sequence = sequence;
  out.keyframe = f.first.keyframe;
  out.capture_time_us = f.first.capture_time_us;
  out.bytes.resize(f.first.frame_length);
  std::vector<std::span<std::uint8_t>> shards;
  for (Block& b : f.blocks) {
    shards.clear();
    for (std::size_t i = 0; i < b.data + b.parity; ++i) shards.emplace_back(b.shards.data() + i * kShardSize, kShardSize);
    for (std::size_t j = 0; j < b.data; ++j) out.repaired_shards += b.present[j] ? 0 : 1;
    // `reconstruct` takes a contiguous span of bool, so the flags are copied into a plain array.
    const std::unique_ptr<bool[]> present(new bool[b.present.size()]);
    for (std::size_t i = 0; i < b.present.size(); ++i) present[i] = b.present[i];
    QS_TRY(reconstruct(b.data, shards, std::span<const bool>(present.get(), b.present.size())));
    const std::size_t from = b.offset;
    // The min cuts off the zero padding of the last shard; a block of padding alone, as in an
    // empty frame, copies nothing.
    if (from < out.bytes.size())
      std::memcpy(out.bytes.data() + from, b.shards.data(), std::min(b.data * kShardSize, out.bytes.size() - from));
  }
  // `f` lives inside `frames_`, so the erase has to follow its last use. `sequence` is a copy and
  // remains usable.
  frames_.erase(sequence);
  remember_finished(sequence);
  return std::optional<AssembledFrame>(std::move(out));
}

}  // namespace qs::fec
