/*
 * Checks the audio queue that carries stereo blocks from a capturing producer to a waiting
 * consumer. The queue bounds delay in two ways: a push trims the oldest audio beyond 60 ms, and a
 * receive skips blocks captured more than 100 ms ago. Frame numbers keep counting across both
 * kinds of loss, so a receiver can see the gap. The other tests cover how a wait ends: by a push,
 * a release of the producer, a deadline or a cancellation. Time is virtual, which lets the limits
 * be tested to the nanosecond.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "host/audio/queue.h"
#include "tests/host/audio/audio_loop.h"
#include "tests/support/case_name.h"

namespace qs::host::audio {
namespace {

using namespace std::chrono_literals;

// Interleaved stereo takes two samples per frame. The value marks a block, so a test can tell
// which one came out.
std::vector<std::int16_t> frames_of(std::uint64_t frames, std::int16_t value = 7) {
  return std::vector<std::int16_t>(frames * 2, value);
}

// Trimming: pushes of the given sizes into an empty queue, then what stays.
struct TrimCase {
  std::string name;
  std::vector<std::uint64_t> pushes;
  std::uint64_t buffered;
  std::size_t blocks;
  // Counted from the start of the stream, trimmed frames included.
  std::uint64_t oldest_first_frame;
  std::uint64_t oldest_frames;
};
std::string describe(const TrimCase& c) { return c.name; }

class QueueTrim : public testing::TestWithParam<TrimCase> {};

TEST_P(QueueTrim, KeepsTheNewest60Ms) {
  const auto& c = GetParam();
  VirtualClock clock;
  auto [producer, consumer] = make_queue(clock);
  // False means the push was taken; true would say that the consumer is gone.
  for (auto n : c.pushes) EXPECT_FALSE(producer->push(frames_of(n)));
  // The counters are checked before the receive below, which takes the oldest block out.
  AudioQueue& q = consumer.queue();
  EXPECT_EQ(q.buffered_frames(), c.buffered);
  EXPECT_EQ(q.queued_blocks(), c.blocks);
  std::uint64_t total = 0;
  for (auto n : c.pushes) total += n;
  EXPECT_EQ(q.total_frames(), total);
  AudioLoop loop(clock);
  auto oldest = loop.run(consumer.recv());
  ASSERT_TRUE(oldest.block);
  EXPECT_EQ(oldest.block->first_frame, c.oldest_first_frame);
  EXPECT_EQ(oldest.block->frames(), c.oldest_frames);
}

// At 48 frames per millisecond the 60 ms cap is 2880 frames. A block of 4000 loses its first 1120.
// Pushes of 2000 and 1000 are 120 over, so the older block keeps 1880 and starts at frame 120.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueueTrim,
    testing::Values(TrimCase{"one block under the cap stays whole", {480}, 480, 1, 0, 480},
                    TrimCase{"six 10 ms blocks fill the cap exactly", {480, 480, 480, 480, 480, 480}, 2880, 6, 0, 480},
                    TrimCase{"the seventh block pushes the oldest out whole",
                             {480, 480, 480, 480, 480, 480, 480}, 2880, 6, 480, 480},
                    TrimCase{"an oversized block is cut at its front", {4000}, 2880, 1, 1120, 2880},
                    TrimCase{"a partial overflow shortens the oldest", {2000, 1000}, 2880, 2, 120, 1880}),
    test::DescribedName{});

TEST(AudioQueue, TrimmedBlockMovesItsCaptureInstant) {
  VirtualClock clock;
  auto [producer, consumer] = make_queue(clock);
  const Instant pushed = clock.now();
  producer->push(frames_of(4000));
  AudioLoop loop(clock);
  auto got = loop.run(consumer.recv());
  ASSERT_TRUE(got.block);
  EXPECT_EQ(got.block->first_frame, 1120u);
  EXPECT_EQ(got.block->frames(), 2880u);
  // A block is stamped with the start of its audio, one block length before the push: 4000 frames
  // reach back about 83.3 ms.
  const Instant start = pushed - frames_duration(4000);
  // Cutting 1120 frames off the front moves the capture instant 23.3 ms later; unless it moved,
  // the block would count as older than its audio is. The enqueue instant stays as it was.
  EXPECT_EQ(got.block->captured_at, start + frames_duration(1120));
  EXPECT_EQ(got.block->enqueued_at, pushed);
  EXPECT_EQ(frames_duration(1120), std::chrono::nanoseconds(23'333'333));
}

TEST(AudioQueue, OddTrailingSampleIsCutAndEmptyPushChangesNothing) {
  VirtualClock clock;
  auto [producer, consumer] = make_queue(clock);
  // One sample is half a frame, so nothing is left after the cut: no block is queued and the frame
  // count stays at 0.
  EXPECT_FALSE(producer->push({1}));
  EXPECT_EQ(consumer.queue().total_frames(), 0u);
  EXPECT_EQ(consumer.queue().queued_blocks(), 0u);
  EXPECT_FALSE(producer->push({1, 2, 3, 4, 5}));
  AudioLoop loop(clock);
  auto got = loop.run(consumer.recv());
  ASSERT_TRUE(got.block);
  EXPECT_EQ(got.block->samples, (std::vector<std::int16_t>{1, 2, 3, 4}));
  EXPECT_EQ(got.block->first_frame, 0u);
}

TEST(AudioQueue, StaleBlocksAreDroppedOnTheWayOut) {
  VirtualClock clock;
  auto [producer, consumer] = make_queue(clock);
  producer->push(frames_of(480, 1));  // captured 10 ms before this instant
  clock.advance(140ms);               // now 150 ms old
  producer->push(frames_of(480, 2));
  AudioLoop loop(clock);
  auto got = loop.run(consumer.recv());
  ASSERT_TRUE(got.block);
  EXPECT_EQ(got.block->samples.front(), 2);
  // The dropped block still used up frames 0 to 479.
  EXPECT_EQ(got.block->first_frame, 480u);
  EXPECT_EQ(consumer.queue().buffered_frames(), 0u);
}

// A 10 ms block is already 10 ms old when pushed, so 90 ms more make exactly 100. One further
// nanosecond makes it stale, and the block marked 3 is delivered in its place.
TEST(AudioQueue, ExactlyHundredMillisecondsIsStillFresh) {
  VirtualClock clock;
  auto [producer, consumer] = make_queue(clock);
  producer->push(frames_of(480));
  clock.advance(90ms);  // captured_at 100 ms ago
  AudioLoop loop(clock);
  EXPECT_TRUE(loop.run(consumer.recv()).block);
  producer->push(frames_of(480));
  clock.advance(90ms + 1ns);
  producer->push(frames_of(480, 3));
  auto got = loop.run(consumer.recv());
  ASSERT_TRUE(got.block);
  EXPECT_EQ(got.block->samples.front(), 3);
}

TEST(AudioQueue, ProducerReleaseDrainsThenEnds) {
  VirtualClock clock;
  auto sides = make_queue(clock);
  sides.producer->push(frames_of(480, 1));
  sides.producer->push(frames_of(480, 2));
  // Releasing the producer ends the stream but keeps what is queued; both blocks come out in order
  // before the end is reported.
  sides.producer.reset();
  AudioLoop loop(clock);
  EXPECT_EQ(loop.run(sides.consumer.recv()).block->samples.front(), 1);
  EXPECT_EQ(loop.run(sides.consumer.recv()).block->samples.front(), 2);
  auto end = loop.run(sides.consumer.recv());
  EXPECT_FALSE(end.block);
  // An end and a deadline both come without a block, and this flag tells them apart.
  EXPECT_FALSE(end.timed_out);
}

TEST(AudioQueue, WaitingReceiverWakesOnPushAndOnRelease) {
  VirtualClock clock;
  auto sides = make_queue(clock);
  AudioLoop loop(clock);
  std::optional<Received> got;
  loop.spawn([&]() -> Task<void> { got = co_await sides.consumer.recv(); });
  // Lets the receiver start and suspend on the empty queue; otherwise the push would be found at
  // once and the wake-up would go untested.
  loop.settle();
  EXPECT_FALSE(got);
  sides.producer->push(frames_of(480, 9));
  loop.settle();
  ASSERT_TRUE(got && got->block);
  EXPECT_EQ(got->block->samples.front(), 9);

  got.reset();
  loop.spawn([&]() -> Task<void> { got = co_await sides.consumer.recv(); });
  loop.settle();
  EXPECT_FALSE(got);
  sides.producer.reset();
  loop.settle();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->block);
  EXPECT_FALSE(got->timed_out);
}

TEST(AudioQueue, DeadlineEndsTheWaitOnTheVirtualClock) {
  VirtualClock clock;
  auto sides = make_queue(clock);
  AudioLoop loop(clock);
  std::optional<Received> got;
  const Instant deadline = clock.now() + 60s;
  loop.spawn([&]() -> Task<void> { got = co_await sides.consumer.recv(deadline); });
  // One second short of the deadline the wait goes on, and reaching it exactly is enough to end
  // it.
  loop.advance(59s);
  EXPECT_FALSE(got);
  loop.advance(1s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->timed_out);
  EXPECT_FALSE(got->block);
}

TEST(AudioQueue, ConsumerReleaseRefusesPushesAndDropsQueued) {
  VirtualClock clock;
  auto sides = make_queue(clock);
  sides.producer->push(frames_of(480));
  AudioQueue& q = sides.consumer.queue();
  // Keeps the queue alive for the checks on q, whatever references the release gives up.
  auto keep = q.shared_from_this();
  sides.consumer.release();
  EXPECT_TRUE(q.consumer_closed());
  EXPECT_EQ(q.buffered_frames(), 0u);
  EXPECT_EQ(q.queued_blocks(), 0u);
  EXPECT_TRUE(sides.producer->push(frames_of(480)));
  // A refused push is not counted, so only the first block's 480 frames remain in the total.
  EXPECT_EQ(q.total_frames(), 480u);
}

TEST(AudioQueue, CancelledReceiveEndsWithoutLosingLaterBlocks) {
  VirtualClock clock;
  auto sides = make_queue(clock);
  AudioLoop loop(clock);
  boost::asio::cancellation_signal cancel;
  bool aborted = false;
  boost::asio::co_spawn(loop.ctx, sides.consumer.recv(clock.now() + 10s),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Received) {
                          // A cancelled receive completes with an exception, not with an empty
                          // result as at a deadline or the end of the stream.
                          aborted = e != nullptr;
                        }));
  loop.settle();
  cancel.emit(boost::asio::cancellation_type::terminal);
  loop.settle();
  EXPECT_TRUE(aborted);
  // Must go to the next receive; a cancelled waiter still registered with the queue could swallow
  // it.
  sides.producer->push(frames_of(480, 5));
  EXPECT_EQ(loop.run(sides.consumer.recv()).block->samples.front(), 5);
  loop.advance(20s);  // the cancelled wait's timer fires into nothing
}

}  // namespace
}  // namespace qs::host::audio
