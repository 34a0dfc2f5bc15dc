/*
 * Drives the sound measurement of the bench command with a virtual clock and a hand-fed queue,
 * then once through its real system half. bench_audio() ends either when the queue's producer is
 * gone or at its deadline, and yields a pair of packet count and byte count.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "host/cli/bench_audio.h"

namespace qs::host::cli {
namespace {

using namespace std::chrono_literals;

// Runs one measurement on its own io_context. start() only queues the coroutine; it moves when
// settle() is called, and result stays empty until it has finished. The completion handler keeps
// this, so the object must stay in place meanwhile.
struct BenchRun {
  boost::asio::io_context io;
  std::optional<Result<AudioTally>> result;
  void start(audio::AudioCapture source, std::uint64_t seconds, Clock& clock) {
    auto task = bench_audio(std::move(source), seconds, clock);
    boost::asio::co_spawn(io, std::move(task), [this](std::exception_ptr e, Result<AudioTally> r) {
      if (e) std::rethrow_exception(e);
      result = std::move(r);
    });
  }
  void settle() {
    // An io_context that ran out of work is stopped, and poll() would do nothing without
    // restart().
    io.restart();
    io.poll();
  }
};

TEST(BenchAudio, CountsPacketsUntilTheQueueEnds) {
  VirtualClock clock;
  auto sides = audio::make_queue(clock);
  BenchRun run;
  run.start(audio::AudioCapture{audio::CaptureGuard(), std::move(sides.consumer)}, 3, clock);
  float phase = 0;
  for (int i = 0; i < 3; ++i) {
    sides.producer->push(audio::synthetic_block(true, phase));
    run.settle();
  }
  sides.producer->push(std::vector<std::int16_t>(480, 0));  // half a packet stays pending
  // The queue ends when the last copy of the producer is dropped. The clock stands still here, so
  // the 3 second deadline plays no part.
  auto producer = sides.producer;
  sides.producer.reset();
  producer.reset();
  run.settle();
  ASSERT_TRUE(run.result && *run.result);
  EXPECT_EQ((*run.result)->first, 3u);
  EXPECT_GT((*run.result)->second, 3u * 100u);
}

TEST(BenchAudio, EndsAtItsDeadlineAndReleasesTheSource) {
  VirtualClock clock;
  auto sides = audio::make_queue(clock);
  BenchRun run;
  run.start(audio::AudioCapture{audio::CaptureGuard(), std::move(sides.consumer)}, 1, clock);
  // Lets the coroutine start and set its deadline before the clock moves.
  run.settle();
  clock.advance(999ms, [&] { run.settle(); });
  EXPECT_FALSE(run.result);
  clock.advance(1ms, [&] { run.settle(); });
  run.settle();
  ASSERT_TRUE(run.result && *run.result);
  EXPECT_EQ((*run.result)->first, 0u);
  EXPECT_TRUE(sides.producer->push(std::vector<std::int16_t>(960, 0)));  // the consumer is gone
}

TEST(BenchAudio, SystemHalfAnswersThatASourceExists) {
  audio::AudioContext ctx;
  ctx.synthetic = true;
  auto half = system_bench_audio(ctx);
  ASSERT_TRUE(half.start(0));
  auto joined = half.join();
  ASSERT_TRUE(joined) << joined.error().to_string();
  // Two layers of result: the outer one tells whether the join worked, the inner one whether the
  // measurement did.
  auto& r = *joined;
  ASSERT_TRUE(r) << r.error().to_string();
  // How many blocks arrive before the zero-second deadline is seen depends on
  // how soon the thread runs; whatever arrived is counted with its bytes.
  EXPECT_EQ(r->first == 0, r->second == 0);
}

}  // namespace
}  // namespace qs::host::cli
