#include "transport/replay_detector.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qs::replay_detector {
namespace {

constexpr std::uint64_t kMax48 = (std::uint64_t{1} << 48) - 1;
constexpr std::uint64_t kMax16 = 65535;
constexpr std::uint64_t kMax31 = 2147483647;

// Checks `seq` and, when approved, accepts it as an authenticated packet.
bool receive(ReplayDetector& d, std::uint64_t seq) {
  if (!d.check(seq)) return false;
  d.accept();
  return true;
}

TEST(FixedBigInt, SizesBitsAndShifts) {
  EXPECT_EQ(FixedBigInt(0).words().size(), 1u);
  EXPECT_EQ(FixedBigInt(64).words().size(), 1u);
  EXPECT_EQ(FixedBigInt(65).words().size(), 2u);
  EXPECT_EQ(FixedBigInt(130).words().size(), 3u);

  FixedBigInt zero(0);
  zero.set_bit(0);  // above the size: neither set nor tested
  EXPECT_FALSE(zero.bit(0));
  EXPECT_EQ(zero.words()[0], 0u);

  FixedBigInt b(130);
  b.set_bit(0);
  b.set_bit(63);
  b.set_bit(129);
  b.set_bit(130);  // ignored
  EXPECT_EQ(b.words()[0], 0x8000000000000001ull);
  EXPECT_EQ(b.words()[2], 0x2ull);
  b.lsh(0);
  EXPECT_EQ(b.words()[0], 0x8000000000000001ull);
  b.lsh(1);  // bit 63 crosses into word 1, bit 129 moves to 130 (kept, never read)
  EXPECT_TRUE(b.bit(1));
  EXPECT_TRUE(b.bit(64));
  EXPECT_FALSE(b.bit(0));
  EXPECT_FALSE(b.bit(130));
  EXPECT_EQ(b.words()[2], 0x4ull);
  b.lsh(64);  // whole words
  EXPECT_TRUE(b.bit(65));
  EXPECT_TRUE(b.bit(128));
  EXPECT_EQ(b.words()[0], 0u);
  b.lsh(67);  // a whole word and three bits: 65 -> 132 (kept, past the size), 128 -> 195 (lost)
  EXPECT_FALSE(b.bit(65));
  EXPECT_FALSE(b.bit(128));
  EXPECT_EQ(b.words()[0], 0u);
  EXPECT_EQ(b.words()[1], 0u);
  EXPECT_EQ(b.words()[2], 0x10u);
  b.lsh(std::uint64_t{1} << 40);  // far beyond the size: all gone
  for (auto w : b.words()) EXPECT_EQ(w, 0u);
}

TEST(SlidingWindowDetector, FreshWindowRefusesTheSameNumberTwice) {
  SlidingWindowDetector d(64, kMax48);
  EXPECT_TRUE(d.check(0));
  d.accept();
  EXPECT_FALSE(d.check(0));
  EXPECT_FALSE(d.check(kMax48 + 1));  // above the maximum
  EXPECT_TRUE(d.check(kMax48));
}

TEST(SlidingWindowDetector, WindowEdgesAndJumps) {
  SlidingWindowDetector d(64, kMax48);
  ASSERT_TRUE(receive(d, 100));
  EXPECT_FALSE(d.check(36));  // 100 >= 36 + 64: too old
  EXPECT_TRUE(d.check(37));   // bit 63, never accepted
  ASSERT_TRUE(receive(d, 37));
  EXPECT_FALSE(d.check(37));
  EXPECT_TRUE(d.window().bit(63));
  EXPECT_TRUE(d.check(99));

  ASSERT_TRUE(receive(d, 1000));
  EXPECT_EQ(d.latest_seq(), 1000u);
  // Every older bit moved 900 places: all gone but the new one.
  EXPECT_EQ(d.window().words()[0], 1u);
  EXPECT_FALSE(d.check(100));  // too old now
  EXPECT_TRUE(d.check(999));
}

TEST(SlidingWindowDetector, RefusedCheckLeavesNothingToAccept) {
  SlidingWindowDetector d(64, kMax48);
  ASSERT_TRUE(receive(d, 10));
  EXPECT_TRUE(d.check(11));
  EXPECT_FALSE(d.check(10));  // duplicate replaces the pending candidate
  d.accept();                 // records nothing
  EXPECT_EQ(d.latest_seq(), 10u);
  EXPECT_TRUE(d.check(11));   // 11 is still unrecorded
  d.accept();
  d.accept();  // a second accept after the same check changes nothing
  EXPECT_EQ(d.latest_seq(), 11u);
  EXPECT_EQ(d.window().words()[0], 0b11u);
}

TEST(SlidingWindowDetector, PacketThatFailsAuthenticationIsNotRecorded) {
  SlidingWindowDetector d(64, kMax48);
  ASSERT_TRUE(receive(d, 5));
  EXPECT_TRUE(d.check(500));  // forged: never accepted
  EXPECT_EQ(d.latest_seq(), 5u);
  EXPECT_TRUE(receive(d, 6));
  EXPECT_TRUE(receive(d, 500));  // the real 500 later
}

TEST(SlidingWindowDetector, WindowZeroAcceptsOnlyNewer) {
  SlidingWindowDetector d(0, kMax48);
  EXPECT_FALSE(d.check(0));  // equal to the latest (0)
  ASSERT_TRUE(receive(d, 5));
  EXPECT_FALSE(d.check(5));
  EXPECT_FALSE(d.check(4));
  EXPECT_TRUE(receive(d, 6));
}

TEST(WrappedSlidingWindowDetector, FirstNumberStartsTheWindow) {
  WrappedSlidingWindowDetector d(64, kMax16);
  EXPECT_TRUE(d.check(0));
  EXPECT_FALSE(d.initialised());
  d.accept();
  EXPECT_TRUE(d.initialised());
  EXPECT_EQ(d.latest_seq(), 0u);
  EXPECT_TRUE(d.window().bit(0));
  EXPECT_FALSE(d.check(0));
  EXPECT_TRUE(d.check(65535));  // one behind, across the wrap
  EXPECT_FALSE(d.check(65536));  // above the maximum
}

struct WrapCase {
  std::uint64_t latest;
  std::uint64_t seq;
  bool approved;
  std::uint64_t latest_after;  // after accepting `seq`
  int bit_after;               // a bit that must be set after accepting
};

TEST(WrappedSlidingWindowDetector, DistancesAcrossTheWrap) {
  const std::vector<WrapCase> cases = {
      // 65533 behind becomes 3 ahead.
      {65535, 2, true, 2, 0},
      // 65532 ahead becomes 4 behind (tests bit 4).
      {2, 65534, true, 2, 4},
      // Exactly half the range (32767) behind without wrap: behind, too old.
      {40000, 40000 - 32767, false, 40000, 0},
      // 32767 ahead without wrap (distance -32767) counts as 32769 behind.
      {100, 100 + 32767, false, 100, 0},
      // 32766 ahead: ahead.
      {100, 100 + 32766, true, 100 + 32766, 0},
      // Within the window behind.
      {10, 0, true, 10, 10},
      {5, 65535, true, 5, 6},
  };
  for (const auto& c : cases) {
    WrappedSlidingWindowDetector d(64, kMax16);
    ASSERT_TRUE(receive(d, c.latest));
    ASSERT_EQ(d.latest_seq(), c.latest);
    EXPECT_EQ(d.check(c.seq), c.approved) << c.latest << " " << c.seq;
    d.accept();
    EXPECT_EQ(d.latest_seq(), c.latest_after) << c.latest << " " << c.seq;
    EXPECT_TRUE(d.window().bit(c.bit_after)) << c.latest << " " << c.seq;
  }
}

TEST(WrappedSlidingWindowDetector, ShiftsOldBitsWhenMovingAhead) {
  WrappedSlidingWindowDetector d(64, kMax16);
  ASSERT_TRUE(receive(d, 65534));
  ASSERT_TRUE(receive(d, 65535));
  ASSERT_TRUE(receive(d, 2));  // three ahead across the wrap
  EXPECT_EQ(d.latest_seq(), 2u);
  EXPECT_TRUE(d.window().bit(0));   // 2
  EXPECT_TRUE(d.window().bit(3));   // 65535
  EXPECT_TRUE(d.window().bit(4));   // 65534
  EXPECT_FALSE(d.window().bit(1));  // 1 never seen
  EXPECT_FALSE(d.check(65535));
  EXPECT_FALSE(d.check(65534));
  EXPECT_TRUE(d.check(1));
  EXPECT_TRUE(d.check(0));
}

TEST(WrappedSlidingWindowDetector, WindowZeroAcceptsOnlyNewer) {
  WrappedSlidingWindowDetector d(0, kMax16);
  ASSERT_TRUE(receive(d, 7));
  EXPECT_FALSE(d.check(7));
  EXPECT_FALSE(d.check(6));
  EXPECT_TRUE(receive(d, 8));
}

// A forged packet (which fails authentication and is never accepted) that
// arrives first must not set the start of the window: the real stream that
// follows is received in full.
TEST(WrappedSlidingWindowDetector, ForgedFirstPacketDoesNotMoveTheWindow) {
  struct Case {
    std::uint64_t max;
    std::uint64_t real_start;
    std::uint64_t forged;
  };
  for (const Case& c : {Case{kMax16, 1000, 1000 + 30000}, Case{kMax16, 65000, 20000},
                        Case{kMax31, 5, 5 + 1000000000}}) {
    WrappedSlidingWindowDetector d(64, c.max);
    EXPECT_TRUE(d.check(c.forged));  // fails authentication: no accept
    EXPECT_FALSE(d.initialised());
    std::uint64_t refused = 0;
    for (std::uint64_t i = 0; i < 2000; ++i) {
      const std::uint64_t seq = (c.real_start + i) % (c.max + 1);
      if (!receive(d, seq)) ++refused;
    }
    EXPECT_EQ(refused, 0u) << c.forged;
    EXPECT_EQ(d.latest_seq(), (c.real_start + 1999) % (c.max + 1));
    // Replays of the real stream are still refused.
    EXPECT_FALSE(d.check((c.real_start + 1999) % (c.max + 1)));
    EXPECT_FALSE(d.check((c.real_start + 1990) % (c.max + 1)));
  }
}

TEST(WrappedSlidingWindowDetector, NormalStartRefusesReplays) {
  WrappedSlidingWindowDetector d(64, kMax16);
  for (std::uint64_t seq = 65500; seq != 100; seq = (seq + 1) % 65536) ASSERT_TRUE(receive(d, seq));
  for (std::uint64_t seq = 37; seq < 100; ++seq) EXPECT_FALSE(d.check(seq)) << seq;  // duplicates
  EXPECT_FALSE(d.check(36));   // too old
  EXPECT_FALSE(d.check(65535));  // too old across the wrap
  EXPECT_TRUE(d.check(100));
}

TEST(NoOpReplayDetector, AcceptsEverything) {
  std::unique_ptr<ReplayDetector> d = std::make_unique<NoOpReplayDetector>();
  for (std::uint64_t seq : {0ull, 0ull, 5ull, 5ull, ~0ull}) EXPECT_TRUE(receive(*d, seq));
}

}  // namespace
}  // namespace qs::replay_detector
