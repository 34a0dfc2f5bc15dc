/*
 * Tests a systematic Reed-Solomon erasure code, in which k data shards gain m parity shards of
 * equal length. The encoder under test is compared with a plain reference encoder, with fixed
 * vectors and, for each available kernel, over many block shapes. The recovery tests then encode a
 * block, overwrite the lost shards, mark them absent and let reconstruct restore the data shards
 * in place. The shards are spans over the tests' own vectors, so results show up in those vectors.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "transport/fec/reed_solomon.h"

namespace qs::fec {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Parity of `data` from both encoders; they must agree.
std::vector<Bytes> parity_of(const std::vector<Bytes>& data, std::size_t m) {
  // The first shard sets the parity length, so the data shards must have equal lengths.
  const std::size_t length = data.empty() ? 0 : data[0].size();
  std::vector<std::span<const std::uint8_t>> in(data.begin(), data.end());
  // Filled with 0xEE rather than zero, so an encoder that adds to the old contents instead of
  // replacing them gives wrong parity.
  std::vector<Bytes> fast(m, Bytes(length, 0xEE)), plain(m, Bytes(length, 0xEE));
  std::vector<std::span<std::uint8_t>> out_fast(fast.begin(), fast.end()), out_plain(plain.begin(), plain.end());
  EXPECT_TRUE(encode(in, out_fast));
  EXPECT_TRUE(encode_reference(in, out_plain));
  EXPECT_EQ(fast, plain);
  return fast;
}

// The expected values are inverses in GF(2^8) reduced by 0x11D: 2 × 0x8E = 0x11C, which reduces to
// 1, and likewise 3 × 0xF4 = 1.
TEST(ReedSolomon, Coefficients) {
  EXPECT_EQ(cauchy_coefficient(1, 0, 0), 1);
  EXPECT_EQ(cauchy_coefficient(2, 0, 0), 0x8E);
  EXPECT_EQ(cauchy_coefficient(2, 0, 1), 0xF4);
  EXPECT_EQ(cauchy_coefficient(2, 1, 0), 0xF4);
  EXPECT_EQ(cauchy_coefficient(2, 1, 1), 0x8E);
}

TEST(ReedSolomon, OneDataOneParityCopiesTheData) {
  EXPECT_EQ(parity_of({bytes("abc")}, 1), std::vector<Bytes>{bytes("abc")});
}

// The first parity byte is 0x8E × 'a' xor 0xF4 × 'x' = 0xBE xor 0x28 = 0x96; the second parity
// shard swaps the two coefficients.
TEST(ReedSolomon, TwoByTwoVector) {
  EXPECT_EQ(parity_of({bytes("abc"), bytes("xyz")}, 2),
            (std::vector<Bytes>{{0x96, 0xED, 0x62}, {0xE8, 0x67, 0x1C}}));
}

// Multiplying by 1 leaves the coefficients, so the parity is their xor: 0x8E xor 0xF4 = 0x7A.
TEST(ReedSolomon, TwoSingleOnes) { EXPECT_EQ(parity_of({{1}, {1}}, 1), std::vector<Bytes>{{0x7A}}); }

TEST(ReedSolomon, ZeroDataGivesZeroParity) {
  EXPECT_EQ(parity_of(std::vector<Bytes>(5, Bytes(1104, 0)), 3), std::vector<Bytes>(3, Bytes(1104, 0)));
}

// Every kernel the processor runs gives the definition's bytes, for block
// shapes and lengths around the kernels' step sizes.
TEST(ReedSolomon, EveryKernelAgreesWithTheDefinition) {
  std::mt19937 rng(11);
  for (Kernel kernel : {Kernel::gfni, Kernel::avx2, Kernel::scalar}) {
    // Kernels that this processor cannot run are skipped, so the coverage depends on the machine.
    if (!kernel_available(kernel)) continue;
    for (std::size_t k : {1, 5, 64}) {
      for (std::size_t m : {1, 2, 3, 4, 5, 13}) {
        for (std::size_t length : {1, 63, 64, 65, 100, 1104}) {
          std::vector<Bytes> data(k, Bytes(length));
          for (auto& d : data)
            for (auto& b : d) b = std::uint8_t(rng());
          std::vector<std::span<const std::uint8_t>> in(data.begin(), data.end());
          std::vector<Bytes> got(m, Bytes(length)), want(m, Bytes(length));
          std::vector<std::span<std::uint8_t>> out_got(got.begin(), got.end()), out_want(want.begin(), want.end());
          ASSERT_TRUE(encode(in, out_got, kernel));
          ASSERT_TRUE(encode_reference(in, out_want));
          // The reference output is the yardstick here, and the message names the shape, since the
          // random data alone would not show which kernel or length failed.
          ASSERT_EQ(got, want) << "kernel " << int(kernel) << " k " << k << " m " << m << " length " << length;
        }
      }
    }
  }
}

TEST(ReedSolomon, FastAndPlainAgreeOnRandomBlocks) {
  std::mt19937 rng(7);
  for (std::size_t k : {1, 3, 17, 64, 200}) {
    for (std::size_t m : {1, 4, 13, 39}) {
      if (k + m > kMaxShards) continue;
      for (std::size_t length : {1, 31, 32, 33, 1104}) {
        std::vector<Bytes> data(k, Bytes(length));
        // At least a third of the bytes are zero, because zero has no logarithm and is the special
        // case of table-based multiplication in GF(2^8).
        for (auto& d : data)
          for (auto& b : d) b = std::uint8_t(rng() % 3 == 0 ? 0 : rng());
        parity_of(data, m);
      }
    }
  }
}

// A block without data, a block that is too large and a parity shard longer than its data are
// refused. 200 + 57 = 257 is one more than the 256 elements of GF(2^8), while a 128 + 128 block is
// still accepted by the recovery cases.
TEST(ReedSolomon, RefusesInvalidBlocks) {
  Bytes a(4), b(4), c(5);
  std::vector<std::span<const std::uint8_t>> none;
  std::vector<std::span<std::uint8_t>> one{std::span<std::uint8_t>(b)};
  auto r = encode(none, one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid Reed-Solomon block 0+1");
  std::vector<Bytes> big(200, Bytes(4)), par(57, Bytes(4));
  std::vector<std::span<const std::uint8_t>> in(big.begin(), big.end());
  std::vector<std::span<std::uint8_t>> out(par.begin(), par.end());
  r = encode(in, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid Reed-Solomon block 200+57");
  std::vector<std::span<const std::uint8_t>> uneven{std::span<const std::uint8_t>(a)};
  std::vector<std::span<std::uint8_t>> longer{std::span<std::uint8_t>(c)};
  EXPECT_FALSE(encode(uneven, longer));
}

// Loss patterns: which shards of a k + m block are lost.
struct LossCase {
  const char* name;
  std::size_t k, m;
  // Shard indices: 0 to k - 1 are data, k to k + m - 1 are parity.
  std::vector<std::size_t> lost;
};

class Recovery : public ::testing::TestWithParam<LossCase> {};

// Any k of the k + m shards are enough, so recovery must succeed exactly when at most m are lost.
// Only the data shards are compared afterwards.
TEST_P(Recovery, RebuildsTheDataFromWhatIsLeft) {
  const auto& c = GetParam();
  std::mt19937 rng(static_cast<unsigned>(c.k * 1000 + c.m));
  const std::size_t length = 1104;
  std::vector<Bytes> data(c.k, Bytes(length));
  for (auto& d : data)
    for (auto& b : d) b = std::uint8_t(rng());
  auto parity = parity_of(data, c.m);
  std::vector<Bytes> block = data;
  block.insert(block.end(), parity.begin(), parity.end());
  // A plain bool array is needed because std::vector<bool> packs its bits and cannot be viewed as
  // a span of bool.
  std::unique_ptr<bool[]> present(new bool[c.k + c.m]);
  for (std::size_t i = 0; i < c.k + c.m; ++i) present[i] = true;
  for (std::size_t i : c.lost) {
    present[i] = false;
    // Overwrites the lost shard, so a reconstruct that left it untouched or read from it would not
    // yield the right data.
    std::fill(block[i].begin(), block[i].end(), 0x5A);
  }
  std::vector<std::span<std::uint8_t>> shards(block.begin(), block.end());
  const bool enough = c.lost.size() <= c.m;
  auto r = reconstruct(c.k, shards, std::span<const bool>(present.get(), c.k + c.m));
  ASSERT_EQ(bool(r), enough) << (r ? "" : r.error().to_string());
  if (!enough) {
    EXPECT_NE(r.error().to_string().find("has only"), std::string::npos);
    return;
  }
  for (std::size_t j = 0; j < c.k; ++j) EXPECT_EQ(block[j], data[j]) << "data shard " << j;
}

// Two cases have long loss lists that are filled in after the table. They are found by position,
// as the last entry and as index 9, so adding or moving cases means adjusting those lines.
std::vector<LossCase> loss_cases() {
  std::vector<LossCase> v = {
      {"nothing_lost", 4, 2, {}},
      {"one_data_of_1p1", 1, 1, {0}},
      {"parity_only", 8, 2, {8, 9}},
      {"first_data", 10, 2, {0}},
      {"last_data_and_a_parity", 10, 3, {9, 11}},
      {"all_m_data_lost", 64, 13, {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 63}},
      {"burst_of_m", 64, 13, {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}},
      {"mixed_data_and_parity", 33, 7, {0, 1, 2, 33, 34, 35, 39}},
      {"one_too_many", 10, 2, {1, 2, 3}},
      {"max_block_all_data_lost", 128, 128, {}},
      {"k_equals_m_all_data_lost", 5, 5, {0, 1, 2, 3, 4}},
      {"k64_m39_every_other_data", 64, 39, {}},
  };
  // Spreads 39 distinct losses over the 64 data shards: 0, 1, 3, 4, ..., 62. The step 64 / 39 is
  // above 1, so no index repeats, and as many shards are lost as there is parity.
  for (std::size_t i = 0; i < 39; ++i) v.back().lost.push_back(i * 64 / 39);
  // Leaves only the parity shards, so the data has to come from parity alone.
  for (std::size_t i = 0; i < 128; ++i) v[9].lost.push_back(i);  // every data shard of 128+128
  return v;
}

INSTANTIATE_TEST_SUITE_P(Patterns, Recovery, ::testing::ValuesIn(loss_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every pattern of up to m lost shards of a small block is recoverable.
TEST(ReedSolomon, EveryLossPatternOfASmallBlock) {
  // Eight shards give 256 patterns, of which 1 + 8 + 28 + 56 = 93 lose at most three.
  const std::size_t k = 5, m = 3, n = k + m;
  std::vector<Bytes> data(k, Bytes(40));
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t i = 0; i < 40; ++i) data[j][i] = std::uint8_t(j * 37 + i * 11 + 1);
  auto parity = parity_of(data, m);
  // Bit i of lost stands for shard i, so bits 5 to 7 are the parity shards.
  for (unsigned lost = 0; lost < (1u << n); ++lost) {
    if (__builtin_popcount(lost) > int(m)) continue;
    // A fresh copy for each pattern, because reconstruct writes into the shards.
    std::vector<Bytes> block = data;
    block.insert(block.end(), parity.begin(), parity.end());
    bool present[n];
    for (std::size_t i = 0; i < n; ++i) {
      present[i] = !(lost >> i & 1);
      if (!present[i]) std::fill(block[i].begin(), block[i].end(), 0);
    }
    std::vector<std::span<std::uint8_t>> shards(block.begin(), block.end());
    ASSERT_TRUE(reconstruct(k, shards, std::span<const bool>(present, n))) << lost;
    for (std::size_t j = 0; j < k; ++j) ASSERT_EQ(block[j], data[j]) << "pattern " << lost << " shard " << j;
  }
}

}  // namespace
}  // namespace qs::fec
