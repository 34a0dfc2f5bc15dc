// The video-feedback stage: NACK counting and keyframe requests spaced
// 200 ms apart, driven with RTCP on chosen instants and the chain's timer.
#include <gtest/gtest.h>

#include "transport/cc/video_feedback.h"
#include "tests/support/case_name.h"

namespace qs::cc {
namespace {

using namespace std::chrono_literals;
namespace rtcp = rtp::rtcp;

// Puts a VideoFeedback stage alone in a chain, reads RTCP compounds into it at offsets from a
// fixed start and checks what it leaves in two shared atomics: a flag asking for a keyframe and a
// count of lost packets. The test plays the encoder by clearing the flag. A request that comes too
// soon shows up as the chain's timeout, and takes effect when the test passes that instant to
// handle_timeout.
constexpr std::uint32_t kVideo = 0xCAFE;
constexpr std::uint32_t kAudio = 0xBEEF;

struct Harness {
  std::shared_ptr<std::atomic<bool>> wanted = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> nacked = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::unique_ptr<rtp::Interceptor> chain;
  // Owned by `chain`. The pointer is taken before the unique_ptr moves into the stage list and
  // serves to read stats().
  VideoFeedback* stage = nullptr;
  Instant t0{std::chrono::hours(3)};

  Harness() {
    auto s = std::make_unique<VideoFeedback>(kVideo, wanted, nacked);
    stage = s.get();
    std::vector<std::unique_ptr<rtp::Interceptor>> v;
    v.push_back(std::move(s));
    chain = rtp::build_chain(std::move(v));
  }
  // Reads a compound at `at`; every packet must come through unchanged.
  void read(Duration at, rtcp::Compound c) {
    rtp::Message m;
    m.now = t0 + at;
    // Copied, not moved: `c` is compared with what comes out below.
    m.body = c;
    ASSERT_TRUE(chain->handle_read(m).has_value());
    auto out = chain->poll_read();
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->rtcp());
    EXPECT_EQ(*out->rtcp(), c);
  }
  void nack(Duration at, std::vector<rtcp::NackPair> pairs, std::uint32_t media = kVideo) {
    // A pair is a first lost number and a bitmask; bit i stands for first + i + 1.
    read(at, {rtcp::GenericNack{1, media, std::move(pairs)}});
  }
  void pli(Duration at, std::uint32_t media = kVideo) { read(at, {rtcp::PictureLossIndication{1, media}}); }
  void fir(Duration at, std::uint32_t sender, std::uint8_t seq, std::uint32_t media = kVideo) {
    // The stream asked for stands in the entry, with the sequence number; the packet's own media
    // field is 0.
    read(at, {rtcp::FullIntraRequest{sender, 0, {{media, seq, 0}}}});
  }
  void tick(Duration at) { ASSERT_TRUE(chain->handle_timeout(t0 + at).has_value()); }
  // The encoder produced its keyframe.
  void encoder_caught_up() { wanted->store(false); }
};

struct NackCase {
  const char* name;
  std::vector<rtcp::NackPair> pairs;
  std::uint32_t counted;
};
std::string describe(const NackCase& c) { return c.name; }
class NackCounting : public ::testing::TestWithParam<NackCase> {};

TEST_P(NackCounting, CountsDistinctLostNumbers) {
  Harness h;
  h.nack(0ms, GetParam().pairs);
  EXPECT_EQ(h.nacked->load(), GetParam().counted);
  EXPECT_FALSE(h.wanted->load());
}

// The last row names 10, 11, 12 and then 11, 12 again: three distinct numbers out of five
// reported. In the second row 65535 + 1 wraps to 0.
INSTANTIATE_TEST_SUITE_P(Table, NackCounting,
                         ::testing::Values(NackCase{"one number", {{100, 0}}, 1},
                                           NackCase{"65535 with bit 0 reports 0 too", {{65535, 0x0001}}, 2},
                                           NackCase{"a full bitmask reports 17", {{10, 0xFFFF}}, 17},
                                           NackCase{"overlapping items count once", {{10, 0x0003}, {11, 0x0001}}, 3}),
                         test::DescribedName{});

TEST(VideoFeedback, TheSameNackThreeTimesCountsOnce) {
  Harness h;
  // 0x0101 has bits 0 and 8 set, so each NACK reports 500, 501 and 509.
  for (int i = 0; i < 3; ++i) h.nack(std::chrono::milliseconds(i * 10), {{500, 0x0101}});
  EXPECT_EQ(h.nacked->load(), 3u);
}

TEST(VideoFeedback, RepeatsOlderThan4096DistinctNumbersCountAgain) {
  Harness h;
  h.nack(0ms, {{0, 0}});
  // Numbers 0 to 4096 make 4097 distinct ones, one more than is remembered, so 0 is pushed out as
  // the oldest.
  for (std::uint16_t n = 1; n <= 4096; ++n) h.nack(1ms, {{n, 0}});
  EXPECT_EQ(h.stage->stats().remembered_lost, 4096u);
  h.nack(2ms, {{4096, 0}});  // still remembered
  EXPECT_EQ(h.nacked->load(), 4097u);
  h.nack(3ms, {{0, 0}});  // forgotten: counts again
  EXPECT_EQ(h.nacked->load(), 4098u);
}

TEST(VideoFeedback, FeedbackForOtherStreamsIsIgnored) {
  Harness h;
  h.nack(0ms, {{1, 0xFFFF}}, kAudio);
  h.pli(0ms, kAudio);
  h.fir(0ms, 7, 1, kAudio);
  EXPECT_EQ(h.nacked->load(), 0u);
  EXPECT_FALSE(h.wanted->load());
  EXPECT_FALSE(h.chain->poll_timeout());
}

TEST(VideoFeedback, ASecondPliWithin200MillisecondsWaitsForTheTimer) {
  Harness h;
  h.pli(0ms);
  EXPECT_TRUE(h.wanted->load());
  h.encoder_caught_up();
  h.pli(50ms);
  EXPECT_FALSE(h.wanted->load());
  // The wait runs from the request granted at 0 ms, not from the PLI at 50 ms, which would give
  // 250 ms.
  ASSERT_EQ(h.chain->poll_timeout(), h.t0 + 200ms);
  h.tick(199ms);
  EXPECT_FALSE(h.wanted->load());
  h.tick(200ms);
  EXPECT_TRUE(h.wanted->load());
  // A deferred request counts from the instant it was granted, and leaves no timer behind.
  EXPECT_EQ(h.stage->stats().last_request, h.t0 + 200ms);
  EXPECT_FALSE(h.chain->poll_timeout());
}

TEST(VideoFeedback, APliAfter250MillisecondsIsAtOnce) {
  Harness h;
  h.pli(0ms);
  h.encoder_caught_up();
  h.pli(250ms);
  EXPECT_TRUE(h.wanted->load());
  EXPECT_FALSE(h.chain->poll_timeout());
}

TEST(VideoFeedback, ARequestWhileTheFlagIsSetIsAbsorbed) {
  Harness h;
  h.pli(0ms);
  h.pli(50ms);  // the encoder has not caught up: nothing more
  // Unlike a PLI after the flag was cleared, this one sets no timer and does not move the last
  // request.
  EXPECT_FALSE(h.stage->stats().deferred_until);
  EXPECT_EQ(h.stage->stats().last_request, h.t0);
}

TEST(VideoFeedback, ARepeatedFirAsksOnceAndANewSequenceAgain) {
  Harness h;
  // The FIRs are 300 ms apart, beyond the 200 ms spacing, so only sender and sequence number
  // decide the outcome.
  h.fir(0ms, 7, 3);
  EXPECT_TRUE(h.wanted->load());
  h.encoder_caught_up();
  h.fir(300ms, 7, 3);
  EXPECT_FALSE(h.wanted->load());
  h.fir(600ms, 7, 4);
  EXPECT_TRUE(h.wanted->load());
  h.encoder_caught_up();
  h.fir(900ms, 8, 4);  // another sender with the same number is new
  EXPECT_TRUE(h.wanted->load());
}

TEST(VideoFeedback, EveryPacketOfACompoundIsExamined) {
  Harness h;
  // The receiver report comes first and the NACK second, so stopping at either would miss the PLI.
  h.read(0ms, {rtcp::ReceiverReport{1, {}, {}}, rtcp::GenericNack{1, kVideo, {{9, 0}}},
               rtcp::PictureLossIndication{1, kVideo}});
  EXPECT_EQ(h.nacked->load(), 1u);
  EXPECT_TRUE(h.wanted->load());
}

}  // namespace
}  // namespace qs::cc
