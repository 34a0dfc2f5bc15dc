/*
 * Checks how a video frame is cut into Reed-Solomon protected shards and put together again. The
 * tests go from the 28-byte header and the split into blocks, through the cutter, to an assembler
 * fed with lost, damaged or surplus shards. A message is the header plus 1104 payload bytes, and
 * the messages of a block stand together, data shards first and parity after them. Offsets such as
 * 28, 1104 and 55200 (50 shards of 1104) are written as plain numbers, so a change of the wire
 * layout must be repeated here by hand.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "transport/fec/reed_solomon.h"
#include "transport/fec/video_shard.h"

namespace qs::fec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
Bytes frame_of(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = std::uint8_t(rng());
  return b;
}

TEST(VideoShard, HeaderBytes) {
  ShardHeader h;
  h.keyframe = true;
  h.block_index = 1;
  h.block_count = 2;
  h.frame_sequence = 0x01020304;
  h.frame_length = 110400;
  h.capture_time_us = 0xA0B0C0D0;
  h.block_offset = 55200;
  h.shard_index = 51;
  h.data_shards = 50;
  h.parity_shards = 10;
  std::vector<std::uint8_t> msg(kShardMessageSize, 0);
  h.write(std::span<std::uint8_t, kShardHeaderSize>(msg.data(), kShardHeaderSize));
  // Multi-byte fields are little-endian: 110400 is 0x0001AF40 and goes out as 40 AF 01 00. The
  // pair 0x50, 0x04 is the shard size 1104, which write() adds itself, as it does the leading
  // version byte; the last three bytes are reserved zeros.
  const Bytes expected = {1,    1,    1,    2,    0x04, 0x03, 0x02, 0x01, 0x40, 0xAF, 0x01, 0x00, 0xD0, 0xC0,
                          0xB0, 0xA0, 0xA0, 0xD7, 0x00, 0x00, 0x50, 0x04, 51,   50,   10,   0,    0,    0};
  EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 28), expected);
  auto back = ShardHeader::parse(msg);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, h);
}

struct PlanCase {
  const char* name;
  std::size_t length;
  std::uint8_t parity;
  // Each plan reads: index of the block's first data shard within the frame, number of data
  // shards, number of parity shards.
  std::vector<BlockPlan> blocks;
};

class Plans : public ::testing::TestWithParam<PlanCase> {};

// Parity is a percentage of the block's data shards, rounded up and at least 1: 64 shards at 20
// give 12.8, so 13, and 5 shards at 0 still give 1. A block holds at most 64 data shards; 65 are
// split as evenly as possible into 33 and 32, and the second block then starts at shard 33.
TEST_P(Plans, BlocksOfAFrame) {
  auto plan = plan_blocks(GetParam().length, GetParam().parity);
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, GetParam().blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Plans,
    ::testing::Values(PlanCase{"empty", 0, 20, {{0, 1, 1}}}, PlanCase{"one_shard", 1104, 20, {{0, 1, 1}}},
                      PlanCase{"one_byte_more", 1105, 20, {{0, 2, 1}}},
                      PlanCase{"hundred_shards", 110400, 20, {{0, 50, 10}, {50, 50, 10}}},
                      PlanCase{"sixty_four", 64 * 1104, 20, {{0, 64, 13}}},
                      PlanCase{"sixty_five", 65 * 1104, 20, {{0, 33, 7}, {33, 32, 7}}},
                      PlanCase{"parity_zero_still_one", 5000, 0, {{0, 5, 1}}},
                      PlanCase{"parity_max", 64 * 1104, 255, {{0, 64, 164}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoShard, RefusesAFrameTooLong) {
  EXPECT_TRUE(plan_blocks(kMaxShardedFrame, 20));
  EXPECT_FALSE(plan_blocks(kMaxShardedFrame + 1, 20));
}

TEST(VideoShard, CutsAHundredShardFrame) {
  const Bytes frame = frame_of(110400);
  ShardCutter cutter;
  auto messages = cutter.cut({frame, true, 7, 123456, 20});
  ASSERT_TRUE(messages) << messages.error().to_string();
  ASSERT_EQ(messages->size(), 120u);
  for (std::size_t i = 0; i < 120; ++i) {
    const auto& msg = (*messages)[i];
    ASSERT_EQ(msg.size(), kShardMessageSize);
    auto h = ShardHeader::parse(msg);
    ASSERT_TRUE(h) << h.error().to_string();
    // Each block takes 60 messages, 50 data and 10 parity, so message 75 is shard 15 of block 1.
    const std::size_t block = i / 60, index = i % 60;
    EXPECT_EQ(h->block_index, block);
    EXPECT_EQ(h->block_count, 2);
    EXPECT_EQ(h->block_offset, block * 55200);
    EXPECT_EQ(h->shard_index, index);
    EXPECT_EQ(h->data_shards, 50);
    EXPECT_EQ(h->parity_shards, 10);
    EXPECT_EQ(h->frame_sequence, 7u);
    EXPECT_EQ(h->frame_length, 110400u);
    EXPECT_EQ(h->capture_time_us, 123456u);
    EXPECT_TRUE(h->keyframe);
    if (index < 50) {
      // Data shards carry the frame's bytes unchanged: shard 15 of block 1 starts at (50 + 15) *
      // 1104 = 71760.
      const std::size_t from = (block * 50 + index) * 1104;
      EXPECT_TRUE(std::equal(msg.begin() + 28, msg.end(), frame.begin() + long(from)));
    }
  }
  // The parity of block 1 is the code's parity of its data shards.
  std::vector<std::span<const std::uint8_t>> data;
  // Messages 60 to 109 are the data shards of block 1 and 110 to 119 its parity.
  for (std::size_t i = 60; i < 110; ++i) data.emplace_back((*messages)[i].data() + 28, 1104);
  std::vector<Bytes> parity(10, Bytes(1104));
  std::vector<std::span<std::uint8_t>> out(parity.begin(), parity.end());
  ASSERT_TRUE(encode_reference(data, out));
  for (std::size_t p = 0; p < 10; ++p)
    EXPECT_TRUE(std::equal(parity[p].begin(), parity[p].end(), (*messages)[110 + p].begin() + 28)) << p;
}

TEST(VideoShard, LastShardIsZeroPaddedAndEmptyFrameIsOneZeroShard) {
  ShardCutter cutter;
  const Bytes frame = frame_of(1105);
  auto first = cutter.cut({frame, false, 0, 0, 20});
  ASSERT_TRUE(first);
  // 1105 bytes need two data shards, the second holding a single frame byte, plus one parity
  // shard.
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[1][28], frame[1104]);
  EXPECT_TRUE(std::all_of((*first)[1].begin() + 29, (*first)[1].end(), [](std::uint8_t b) { return b == 0; }));
  // Buffers are reused: an empty frame after a longer one is still all zeros.
  auto empty = cutter.cut({{}, false, 1, 0, 20});
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 2u);
  for (const auto& msg : *empty)
    EXPECT_TRUE(std::all_of(msg.begin() + 28, msg.end(), [](std::uint8_t b) { return b == 0; }));
}

struct LossCase {
  const char* name;
  std::size_t length;
  std::uint8_t parity;
  // Which messages (by position in the cut) are lost.
  std::vector<std::size_t> lost;
  bool complete;
};

class Assembly : public ::testing::TestWithParam<LossCase> {};

// A block can be rebuilt when no more of its shards are lost than it has parity: in a block of 50
// + 10, ten losses are repaired and eleven are not.
TEST_P(Assembly, RebuildsFramesFromWhatArrives) {
  const auto& c = GetParam();
  const Bytes frame = frame_of(c.length, 3);
  ShardCutter cutter;
  auto messages = cutter.cut({frame, true, 42, 99, c.parity});
  ASSERT_TRUE(messages);
  ShardAssembler assembler;
  std::optional<AssembledFrame> got;
  // Sent backwards, so that parity arrives before data.
  for (std::size_t i = messages->size(); i-- > 0;) {
    if (std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end()) continue;
    auto r = assembler.push((*messages)[i]);
    ASSERT_TRUE(r) << r.error().to_string();
    if (*r) {
      // Shards keep arriving after the frame is complete. With 50000 bytes (46 data, 10 parity)
      // and no loss, the 46th push hands the frame out and the last ten must succeed without
      // yielding it again.
      ASSERT_FALSE(got) << "frame handed out twice";
      got = std::move(*r);
    }
  }
  ASSERT_EQ(bool(got), c.complete);
  if (!got) return;
  EXPECT_EQ(got->bytes, frame);
  EXPECT_EQ(got->sequence, 42u);
  EXPECT_TRUE(got->keyframe);
  EXPECT_EQ(got->capture_time_us, 99u);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, Assembly,
    ::testing::Values(LossCase{"none", 50000, 20, {}, true}, LossCase{"single_shard_lost", 1104, 20, {0}, true},
                      LossCase{"single_shard_both_lost", 1104, 20, {0, 1}, false},
                      LossCase{"ten_per_block", 110400, 20, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69}, true},
                      LossCase{"eleven_in_block_one", 110400, 20, {60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70}, false},
                      LossCase{"parity_lost_only", 70000, 20, {64, 65, 66}, true},
                      LossCase{"odd_length_tail", 3333, 50, {1, 2}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoShard, AssemblerRefusesBadShards) {
  ShardCutter cutter;
  const Bytes frame = frame_of(5000);
  auto messages = cutter.cut({frame, false, 1, 0, 20});
  ASSERT_TRUE(messages);
  ShardAssembler assembler;
  // Each call damages one byte of a fresh copy of message 0, so a refusal comes from that byte
  // alone. The 5000-byte frame has 5 data shards and 1 parity shard, which makes 6 the first shard
  // index out of range.
  auto bad = [&](std::size_t at, std::uint8_t value, const char* what) {
    Bytes m = (*messages)[0];
    m[at] = value;
    auto r = assembler.push(m);
    EXPECT_FALSE(r) << what;
  };
  bad(0, 2, "version");
  bad(1, 2, "keyframe flag");
  bad(2, 1, "block index past the count");
  bad(3, 2, "block count of the frame");
  bad(20, 0x51, "shard size");
  bad(22, 6, "shard index past k + m");
  bad(23, 0, "no data shards");
  bad(23, 65, "too many data shards");
  bad(27, 1, "reserved byte");
  bad(16, 4, "block offset off the grid");
  Bytes shorter((*messages)[0].begin(), (*messages)[0].end() - 1);
  EXPECT_FALSE(assembler.push(shorter));
  // A shard that disagrees with its frame's first shard.
  ASSERT_TRUE(assembler.push((*messages)[0]));
  Bytes other = (*messages)[1];
  other[12] ^= 1;  // capture time
  EXPECT_FALSE(assembler.push(other));
}

TEST(VideoShard, AssemblerBoundsFramesInProgress) {
  ShardCutter cutter;
  ShardAssembler assembler(2);
  const Bytes frame = frame_of(3000);
  for (std::uint32_t seq = 0; seq < 5; ++seq) {
    auto messages = cutter.cut({frame, false, seq, 0, 20});
    // One shard of a 3000-byte frame, which needs three, leaves it unfinished. With room for two
    // frames, five started ones mean three are given up.
    ASSERT_TRUE(assembler.push((*messages)[0]));
  }
  EXPECT_EQ(assembler.frames_in_progress(), 2u);
  EXPECT_EQ(assembler.frames_given_up(), 3u);
  // The second argument limits the frame length, so a 20000-byte frame is refused at its first
  // shard.
  ShardAssembler small(4, 10000);
  auto big = cutter.cut({frame_of(20000), false, 9, 0, 20});
  EXPECT_FALSE(small.push((*big)[0]));
}

}  // namespace
}  // namespace qs::fec
