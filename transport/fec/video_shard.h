// Video shards: an encoded frame cut into fixed-size shards protected by
// the Reed-Solomon code, one binary data-channel message per shard. The
// sender cuts (`ShardCutter`), the receiver puts frames back together
// (`ShardAssembler`), repairing lost shards of a block from its parity.
//
//   offset  width  field (little-endian)
//    0      u8     version = 1
//    1      u8     keyframe (1 or 0)
//    2      u8     block index             within the frame, from 0
//    3      u8     block count
//    4      u32    frame sequence          frames on the shard path (wraps)
//    8      u32    frame length            Annex-B bytes of the frame
//   12      u32    capture time            µs since the stream start
//   16      u32    block offset            block index × shards per block × 1104
//   20      u16    shard size = 1104
//   22      u8     shard index             data 0..k-1, then parity k..k+m-1
//   23      u8     data shards k
//   24      u8     parity shards m
//   25      u16    reserved = 0
//   27      u8     reserved = 0
//   28      1104   shard bytes             frame bytes (the last zero-padded) or parity
//
// A frame of n = ceil(length / 1104) shards (at least 1) goes in
// ceil(n / 64) blocks of s = ceil(n / blocks) shards (the last block may have
// fewer); block b holds k = min(n - b·s, s) data shards and
// m = max(1, ceil(k · parity% / 100)) parity shards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"

namespace qs::fec {

inline constexpr std::size_t kShardSize = 1104;
inline constexpr std::size_t kShardHeaderSize = 28;
inline constexpr std::size_t kShardMessageSize = kShardHeaderSize + kShardSize;  // 1132
inline constexpr std::size_t kMaxDataShardsPerBlock = 64;
inline constexpr std::uint8_t kShardVersion = 1;
// The largest frame the header can describe: 255 blocks of 64 shards.
inline constexpr std::size_t kMaxShardedFrame = 255 * kMaxDataShardsPerBlock * kShardSize;

struct ShardHeader {
  bool keyframe = false;
  std::uint8_t block_index = 0;
  std::uint8_t block_count = 0;
  std::uint32_t frame_sequence = 0;
  std::uint32_t frame_length = 0;
  std::uint32_t capture_time_us = 0;
  std::uint32_t block_offset = 0;
  std::uint8_t shard_index = 0;
  std::uint8_t data_shards = 0;
  std::uint8_t parity_shards = 0;

  // Writes the 28 header bytes.
  void write(std::span<std::uint8_t, kShardHeaderSize> out) const;
  // Reads a whole message's header and checks it: size 1132, version 1,
  // shard size 1104, reserved bytes 0, keyframe 0 or 1, block index below
  // the count, shard index below k + m, 1 ≤ k ≤ 64, k + m ≤ 256, and the
  // block's data inside the frame's padded length.
  static Result<ShardHeader> parse(std::span<const std::uint8_t> message);
  friend bool operator==(const ShardHeader&, const ShardHeader&) = default;
};

// One block of a frame: its first shard and its data and parity counts.
struct BlockPlan {
  std::size_t first_shard = 0;
  std::size_t data = 0;
  std::size_t parity = 0;
  friend bool operator==(const BlockPlan&, const BlockPlan&) = default;
};

// The blocks of a frame of `frame_length` bytes at `parity_percent`.
// Fails for a frame longer than kMaxShardedFrame.
Result<std::vector<BlockPlan>> plan_blocks(std::size_t frame_length, std::uint8_t parity_percent);

// What a frame is sent with.
struct ShardFrame {
  std::span<const std::uint8_t> bytes;  // Annex-B
  bool keyframe = false;
  std::uint32_t sequence = 0;
  std::uint32_t capture_time_us = 0;
  std::uint8_t parity_percent = 20;
};

// Cuts frames into shard messages, block by block (data shards, then parity
// shards). The message buffers are kept and reused from frame to frame; the
// frame bytes are copied once, into the data shards.
class ShardCutter {
 public:
  // The messages of one frame, valid until the next call.
  Result<std::span<const std::vector<std::uint8_t>>> cut(const ShardFrame& frame);

 private:
  std::vector<std::vector<std::uint8_t>> messages_;
};

// A frame put back together from its shards.
struct AssembledFrame {
  std::uint32_t sequence = 0;
  bool keyframe = false;
  std::uint32_t capture_time_us = 0;
  std::vector<std::uint8_t> bytes;
  // Data shards that came from parity.
  std::size_t repaired_shards = 0;
};

// The receiving side: takes shard messages in any order and hands out each
// frame once every block has k of its shards. Frames whose shards disagree
// about the frame (length, block count, a block's k and m) are dropped; at
// most `max_frames` frames are kept in progress, the oldest given up first,
// and frames longer than `max_frame_length` are refused.
class ShardAssembler {
 public:
  explicit ShardAssembler(std::size_t max_frames = 4, std::size_t max_frame_length = 8u << 20)
      : max_frames_(max_frames), max_frame_length_(max_frame_length) {}
  // An error for a message that is not a valid shard or does not fit its
  // frame; the frame when this message completed it.
  Result<std::optional<AssembledFrame>> push(std::span<const std::uint8_t> message);
  std::size_t frames_in_progress() const { return frames_.size(); }
  // Frames given up unfinished (pushed out by newer ones, or inconsistent).
  std::size_t frames_given_up() const { return given_up_; }

 private:
  struct Block {
    std::size_t data = 0, parity = 0, have = 0;
    std::uint32_t offset = 0;
    std::vector<std::uint8_t> shards;  // (k + m) × 1104
    std::vector<bool> present;
    bool done = false;
  };
  struct Frame {
    ShardHeader first;
    std::vector<Block> blocks;
    std::size_t blocks_done = 0;
    std::uint64_t age = 0;
  };
  Result<std::optional<AssembledFrame>> finish(std::uint32_t sequence, Frame& f);
  void remember_finished(std::uint32_t sequence);
  std::size_t max_frames_;
  std::size_t max_frame_length_;
  std::map<std::uint32_t, Frame> frames_;
  std::map<std::uint32_t, std::uint64_t> finished_;  // recent frames handed out or given up
  std::uint64_t counter_ = 0;
  std::size_t given_up_ = 0;
};

}  // namespace qs::fec
