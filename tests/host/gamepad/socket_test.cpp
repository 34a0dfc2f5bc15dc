/*
 * Checks the controller socket against a scripted fake app: which frames go out, how answers are
 * matched to requests by sequence number, and which errors reach the caller. Where an answer
 * matters, a test sends with send_frame and hands the sequence number it returns to wait_ack.
 * Time-outs run on a VirtualClock, so they can be compared exactly. Connecting and dropping a
 * socket each write an unplug-all frame, so the expected counts and sequence numbers include those
 * frames.
 */
#include "host/gamepad/socket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "base/error.h"
#include "tests/host/gamepad/fake_app.h"
#include "tests/support/case_name.h"

namespace qs::host::gamepad {
namespace {

using testing::FakeApp;
using testing::Reply;

TEST(PadSocket, FirstFrameIsUnplugAllWithSequenceOne) {
  VirtualClock clock;
  FakeApp app;
  auto socket = app.connect(clock);
  ASSERT_TRUE(socket) << socket.error().to_string();
  const auto frames = app.wait_frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].frame, make_frame(PadFrameKind::UnplugAll, 0, 1));
  EXPECT_EQ(socket->sequence(), 1);
  EXPECT_EQ(socket->plugged, (std::array<bool, 4>{}));
}

TEST(PadSocket, DroppingItUnplugsAllAndCloses) {
  VirtualClock clock;
  FakeApp app;
  {
    auto socket = app.connect(clock);
    ASSERT_TRUE(socket);
  }
  // The fake keeps its own copy of the host end, so dropping the socket alone does not end the
  // stream. That copy has to go before wait_closed can see the end.
  app.close_host_end();
  ASSERT_TRUE(app.wait_closed());
  const auto frames = app.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], make_frame(PadFrameKind::UnplugAll, 0, 2));
}

TEST(PadSocket, SequenceWrapsAndAcknowledgementsStillMatch) {
  VirtualClock clock;
  FakeApp app;
  auto socket = app.connect(clock);
  ASSERT_TRUE(socket);
  // 1 frame written by connect, 254 more: the counter stands at 255.
  for (int i = 0; i < 254; ++i) ASSERT_TRUE(send_frame(*socket, PadFrameKind::UnplugAll, 0));
  EXPECT_EQ(socket->sequence(), 255);
  // The counter is eight bits wide, so the step after 255 gives 0. Zero is an ordinary sequence
  // number here and must be acknowledged like the others.
  auto seq = send_frame(*socket, PadFrameKind::Unplug, 2);
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 0);
  EXPECT_TRUE(wait_ack(*socket, *seq));
  auto next = send_frame(*socket, PadFrameKind::Unplug, 3);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 1);
  EXPECT_TRUE(wait_ack(*socket, *next));
  // Index 0 holds sequence 1, so index 255 holds 256, which wraps to 0. The 257 frames are 1 from
  // connect, 254 from the loop and the 2 unplugs.
  EXPECT_EQ(app.wait_frames(257)[255].frame, make_frame(PadFrameKind::Unplug, 2, 0));
}

struct AckCase {
  const char* what;
  Reply reply;
  std::string error;  // empty: done
};
std::string describe(const AckCase& c) { return c.what; }

class AckWait : public ::testing::TestWithParam<AckCase> {};

TEST_P(AckWait, AnswersAsScripted) {
  VirtualClock clock;
  FakeApp app({GetParam().reply}, &clock);
  auto socket = app.connect(clock);
  ASSERT_TRUE(socket);
  const Instant start = clock.now();
  auto seq = send_frame(*socket, PadFrameKind::Unplug, 1);
  ASSERT_TRUE(seq);
  auto r = wait_ack(*socket, *seq);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(r) << r.error().to_string();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), GetParam().error);
  }
  // The wait must use up exactly the receive time-out on the virtual clock, neither giving up
  // early nor starting a second period.
  if (GetParam().reply.kind == Reply::Kind::Silence) {
    EXPECT_EQ(clock.now() - start, kReceiveTimeout);
  }
}

// The two long stale rows fix the limit: seven stale answers and then the right one are eight
// reads and succeed, while eight stale answers exhaust the wait before the right one is looked at.
INSTANTIATE_TEST_SUITE_P(
    Replies, AckWait,
    ::testing::Values(AckCase{"done", Reply::done(), ""},
                      AckCase{"two stale then done", Reply::stale_then_done(2), ""},
                      AckCase{"seven stale then done", Reply::stale_then_done(7), ""},
                      AckCase{"eight stale", Reply::stale_then_done(8), "no answer from the Quillstone app"},
                      AckCase{"refused", Reply::refused(1), "macOS refused the controller (code 1)"},
                      AckCase{"silence past the time-out", Reply::silence(), errno_text(EAGAIN)},
                      AckCase{"end of stream", Reply::close(), "failed to fill whole buffer"}),
    test::DescribedName{});

TEST(PadSocket, WritesToAClosedAppFailWithoutSigpipe) {
  // The default disposition would end this test program.
  ASSERT_NE(std::signal(SIGPIPE, SIG_DFL), SIG_ERR);
  VirtualClock clock;
  FakeApp app({Reply::close()});
  auto socket = app.connect(clock);
  ASSERT_TRUE(socket);
  auto seq = send_frame(*socket, PadFrameKind::Unplug, 0);
  ASSERT_TRUE(seq);
  // The failed wait also orders the test: it shows that the app has closed its end, so the next
  // write meets a closed peer.
  EXPECT_FALSE(wait_ack(*socket, *seq));
  // This attempt uses sequence 3, after 1 from connect and 2 from the first unplug.
  auto again = send_frame(*socket, PadFrameKind::Unplug, 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), errno_text(EPIPE));
  // The sequence moved on even though the write failed.
  EXPECT_EQ(socket->sequence(), 3);
}

TEST(PadSocket, AStalledAppTimesTheWriteOutAfterOneSecond) {
  // An app that never reads: the socket's buffers fill up.
  VirtualClock clock;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // A small send buffer makes the writes block after fewer frames.
  int small = 4096;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto stalled = connect_descriptor(sv[1], clock);
  ASSERT_TRUE(stalled);
  // send_frame blocks this thread, so another one has to move the clock. It first waits for a
  // pending timer, because advancing before the deadline is set would leave that deadline out of
  // reach. The loop is bounded, so the thread ends even if no timer appears.
  std::thread mover([&] {
    for (int i = 0; i < 10000 && clock.pending_timers() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock.advance(kSendTimeout);
  });
  Result<std::uint8_t> r = std::uint8_t{0};
  for (int i = 0; i < 100000 && r; ++i) r = send_frame(*stalled, PadFrameKind::UnplugAll, 0);
  // Join before the assertions: a fatal one returns from the test, and destroying a thread that is
  // still joinable terminates the program.
  mover.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), errno_text(EAGAIN));
  // The app goes away, so the closing unplugAll fails at once.
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(PadSocket, TheDescriptorMustNameASocket) {
  VirtualClock clock;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto r = connect_descriptor(p[1], clock);
  ASSERT_FALSE(r);
  // text() gives only the outer message, while to_string() appends the cause after a colon.
  EXPECT_EQ(r.error().text(), "the Quillstone app's controller socket is gone");
  EXPECT_EQ(r.error().to_string(), "the Quillstone app's controller socket is gone: descriptor " +
                                       std::to_string(p[1]) + " is not a socket");
  ::close(p[0]);
  ::close(p[1]);
  // The number now names no open descriptor, which must give the same outer message as a
  // descriptor of the wrong kind.
  auto closed = connect_descriptor(p[1], clock);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "the Quillstone app's controller socket is gone");
}

TEST(PadSocket, TheInheritedDescriptorStaysOpen) {
  VirtualClock clock;
  FakeApp app;
  { auto first = app.connect(clock); }
  auto second = app.connect(clock);
  ASSERT_TRUE(second) << second.error().to_string();
  // Three frames are the first socket's opening and closing ones and the second socket's opening
  // one. They arrive only if dropping the first socket left the inherited descriptor usable.
  EXPECT_EQ(app.wait_frames(3).size(), 3u);
}

}  // namespace
}  // namespace qs::host::gamepad
