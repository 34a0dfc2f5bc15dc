/*
 * Runs one pull-sending coroutine at a time against an in-memory channel and checks the binary
 * frames and closing JSON text it produces. A test sets pace or refusal first, calls start, then
 * moves the virtual clock and drains the channel. The test plays the viewer through the shared
 * acked, sent and stop atomics, which the coroutine holds too. No real time passes, so waits of an
 * hour cost nothing.
 */
#include "host/exchange/pull_sender.h"

#include <gtest/gtest.h>

#include "tests/host/exchange/support.h"

namespace qs::host::exchange {
namespace {

using namespace testing;

// One pull sender on the virtual clock, its frames read by the test.
class PullSender : public ::testing::Test {
 protected:
  void start(std::string data) {
    content = std::move(data);
    PendingPull pull{std::vector<std::uint8_t>(content.begin(), content.end()), content.size(), 7};
    asio::co_spawn(ctx, exchange_v2::pull_sender(std::move(pull), acked, sent, channel, session, stop, clock),
                   [this](std::exception_ptr) { ended = true; });
    ctx.poll();
  }
  // A poll that runs out of work leaves the context stopped, so it needs a restart before the next
  // poll, both at the timers and after the last one.
  void advance(Duration d) {
    clock.advance(d, [this] {
      ctx.restart();
      ctx.poll();
    });
    ctx.restart();
    ctx.poll();
  }
  std::vector<Message> take() {
    auto q = channel->take();
    return {q.begin(), q.end()};
  }

  asio::io_context ctx;
  VirtualClock clock;
  std::shared_ptr<MemoryChannel> channel = std::make_shared<MemoryChannel>();
  std::shared_ptr<std::atomic<std::uint64_t>> acked = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  SessionValues session;
  std::string content;
  bool ended = false;
};

// No acknowledgement is given here, so "done" does not wait for one, and the final value of acked
// comes from the sender.
TEST_F(PullSender, ExactlyOneFrameThenDone) {
  start(std::string(32768, 'a'));
  advance(1s);
  auto m = take();
  ASSERT_EQ(m.size(), 2u);
  auto f = *protocol::exchange::decode_frame(m[0].data);
  EXPECT_EQ(f.transfer, 7u);
  EXPECT_EQ(f.number, 0u);
  EXPECT_EQ(f.offset, 0u);
  EXPECT_EQ(f.payload.size(), 32768u);
  EXPECT_EQ(m[1].as_text(), fmt::format(R"({{"event":"done","sha256":"{}","transfer":7}})", sha_hex(content)));
  EXPECT_TRUE(ended);
  EXPECT_EQ(acked->load(), kFinishedOffset);
}

TEST_F(PullSender, OneByteMoreIsASecondFrame) {
  start(std::string(32769, 'b'));
  advance(1s);
  auto m = take();
  ASSERT_EQ(m.size(), 3u);
  auto f = *protocol::exchange::decode_frame(m[1].data);
  EXPECT_EQ(f.number, 1u);
  EXPECT_EQ(f.offset, 32768u);
  EXPECT_EQ(f.payload.size(), 1u);
  EXPECT_EQ(sent->load(), 32769u);
}

TEST_F(PullSender, EmptyPullIsDoneAtOnce) {
  start("");
  auto m = take();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].as_text(), fmt::format(R"({{"event":"done","sha256":"{}","transfer":7}})", sha_hex("")));
}

TEST_F(PullSender, SilentViewerGetsFourMegabytesAndATimeOut) {
  start(std::string(5 << 20, 'c'));
  std::uint64_t bytes = 0;
  // The window is looked at every 10 ms: the time-out comes within that of 60 s.
  advance(59990ms);
  // The steps end at 60,000, 60,010, 60,020 and 60,030 ms, so the cancel must not show before the
  // second.
  for (int s = 0; s < 4; ++s) {
    advance(10ms);
    for (auto& m : take()) {
      if (m.binary) {
        // The 16 bytes are the frame's transfer (4), number (4) and offset (8); the payloads then
        // add up to 128 frames of 32768.
        bytes += m.data.size() - 16;
        continue;
      }
      EXPECT_GE(s, 1);
      EXPECT_EQ(m.as_text(), R"({"error":"The file transfer timed out. Please try again.","op":"cancel","transfer":7})");
    }
  }
  EXPECT_EQ(bytes, 4194304u);
  EXPECT_TRUE(ended);
  EXPECT_EQ(acked->load(), kFinishedOffset);
}

TEST_F(PullSender, SlowAcknowledgementsKeepItAlive) {
  start(std::string(5 << 20, 'd'));
  for (int s = 0; s < 150; ++s) {
    advance(1s);
    // Acknowledgements of 1000, 2000 and 3000 bytes come 50 s apart, so small progress within 60 s
    // is enough to restart the time-out.
    if (s % 50 == 0) acked->store(std::min<std::uint64_t>(sent->load(), (s / 50 + 1) * 1000));
    for (auto& m : take()) EXPECT_TRUE(m.binary) << m.as_text();
  }
  EXPECT_FALSE(ended);
  acked->store(sent->load());
  advance(2s);
  auto m = take();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back().as_text().substr(0, 15), R"({"event":"done")");
}

TEST_F(PullSender, PaceSetsTheRate) {
  EXPECT_EQ(pull_rate(0), 1u);
  EXPECT_EQ(pull_rate(1), 50u);
  EXPECT_EQ(pull_rate(62500), 3125000u);
  // Fifty times this pace does not fit in 32 bits, so the cap must hold without wrapping.
  EXPECT_EQ(pull_rate(4000000000u), 3125000u);
  session.pace->store(1000);  // 50,000 bytes a second: one 32 KiB frame takes 655 ms
  start(std::string(3 * 32768, 'e'));
  EXPECT_EQ(take().size(), 1u);
  advance(650ms);
  EXPECT_TRUE(take().empty());
  advance(10ms);
  EXPECT_EQ(take().size(), 1u);
}

TEST_F(PullSender, StoppedFromOutsideSendsNothingMore) {
  // At 50 bytes a second the second frame is due after about 655 s, well inside the hour that
  // follows.
  session.pace->store(1);
  start(std::string(100000, 'f'));
  EXPECT_EQ(take().size(), 1u);
  stop->store(true);
  advance(3600s);
  EXPECT_TRUE(take().empty());
}

TEST_F(PullSender, ChannelErrorIsReportedOnce) {
  // Only binary messages are refused, so the cancel text can still get through.
  channel->refuse = [](const Message& m) { return m.binary; };
  start("abc");
  auto m = take();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].as_text(), R"({"error":"the channel is closed","op":"cancel","transfer":7})");
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace qs::host::exchange
