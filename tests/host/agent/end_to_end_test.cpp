// Signalling end to end over loopback: the host's handle from start(), the
// stand-in relaying, and a simulated viewer on the same channel; and the
// send path's waits and drops.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "host/agent/signaling.h"
#include "tests/transport/signaling/log_capture.h"
#include "tools/local-services/realtime_service.h"
#include "tools/local-services/viewer_channel.h"
#include "tools/local-services/viewer_simulator.h"
#include "transport/signaling/ticket.h"
#include "tests/support/eventually.h"

namespace qs::host::agent {
namespace {

using namespace qs::signaling;

using local_services::ViewerSession;
using protocol::JsonValue;
using protocol::SignalMessage;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "agent-token-e2e";
constexpr std::uint64_t kNow = 1'700'000'000;

using testing::count_logged;

TEST(EndToEnd, ViewerAndHostExchangeSealedSignalsThroughTheChannel) {
  if (!development_keys()) GTEST_SKIP() << "needs a build with QS_DEVELOPMENT_KEYS";
  auto svc = std::move(*local_services::RealtimeService::start());
  Runtime rt(2);
  {
    ConnectionOptions opts;  // real clock: nothing here waits for a timer
    auto handle = start(rt.executor(), {svc->base_url(), "anon"}, "chan-e2e", "device-e2e", as_bytes(kToken), opts);
    // The viewer sends its hello after the host reports ready, so the message cannot run ahead of
    // the host's joining.
    ASSERT_TRUE(svc->wait_until([&] { return handle.ready->load(); }));

    auto channel = local_services::ViewerChannel::join(svc->base_url(), "anon", "chan-e2e");
    ASSERT_TRUE(channel) << channel.error().to_string();
    // The ticket expires 60 seconds after kNow, and open() is called with kNow, so it is valid
    // here whatever the real time is.
    auto viewer = ViewerSession::admitted(kToken, "device-e2e", "s-e2e", kNow + 60);
    ASSERT_TRUE((*channel)->send(viewer.seal(viewer.hello())));

    // The coroutine reads its captures through the lambda object, which is a temporary. That holds
    // because block_on returns before the full expression ends; spawning it detached in this form
    // would leave dangling references.
    auto received = rt.block_on([&]() -> Task<std::optional<JsonValue>> { co_return co_await handle.incoming.recv(); }());
    ASSERT_TRUE(received);
    // Opening the hello also records the session in handle.security. The send() below needs this,
    // since an answer for a session not opened there cannot be sealed.
    auto hello = open(handle.security, *received, kNow);
    ASSERT_TRUE(hello) << hello.error().to_string();
    EXPECT_EQ(*hello, viewer.hello());

    SignalMessage answer(protocol::signal::Answer{"host", "s-e2e", "v=0\r\n"});
    rt.block_on(send(handle, answer));
    auto back = (*channel)->receive();
    ASSERT_TRUE(back);
    auto opened = viewer.open(*back);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(*opened, answer);
  }
  // The inner block has ended by now, so the handle and the viewer's channel are destroyed while
  // the runtime is still running.
  rt.stop();
}

// Builds a handle by hand, with no signalling task behind it. The test keeps the receiving end of
// the queue, so entries stay there until the test takes them, which makes a full queue and a
// vanished receiver easy to produce.
struct SendFixture : ::testing::Test {
  void SetUp() override {
    if (!development_keys()) GTEST_SKIP() << "needs a build with QS_DEVELOPMENT_KEYS";
    auto v = ViewerSession::admitted(kToken, "device-1", "s1", kNow + 60);
    // Called for its effect as much as its result: it makes session s1 known to handle.security,
    // so that send_answer() has something to seal for.
    ASSERT_TRUE(open(handle.security, v.seal(v.hello()), kNow));
  }
  // The answer lives in this coroutine's frame, so it stays valid while send() is suspended on a
  // full queue, even when the coroutine was spawned and not awaited by the test.
  Task<void> send_answer() {
    const SignalMessage answer(protocol::signal::Answer{"host", "s1", "v=0"});
    co_await send(handle, answer);
  }

  // Members are destroyed in reverse order, so the runtime outlives the queue and the handle. The
  // queue must also stay ahead of the handle, which takes its sender from it.
  Runtime rt{1};
  std::pair<Sender<JsonValue>, Receiver<JsonValue>> queue = channel<JsonValue>(kQueueRoom);
  SignalingHandle handle{HostSecurity(as_bytes(kToken), "device-1"), queue.first, {}, {}};
};

TEST_F(SendFixture, TheSixtyFifthSendWaitsUntilAnEntryIsTaken) {
  // Fills the queue exactly; each of these sends finds room, so block_on returns without anyone
  // reading.
  for (std::size_t i = 0; i < kQueueRoom; ++i) rt.block_on(send_answer());
  std::atomic<bool> done{false};
  asio::co_spawn(rt.executor(), send_answer(), [&](std::exception_ptr) { done = true; });
  // Gives the spawned send time to reach the full queue. A slow machine could make the check below
  // pass too early, but cannot make it fail wrongly.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());
  auto first = queue.second.try_recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(test::eventually([&] { return done.load(); }));
  // The waiting send has moved into the freed place: one entry taken and one added leaves the
  // queue full again.
  EXPECT_EQ(queue.second.size(), kQueueRoom);
}

TEST_F(SendFixture, UnsealableMessagesAreDroppedSilentlyAndAGoneTaskIsLogged) {
  // Takes a baseline, so that lines logged earlier in the same process do not count towards the
  // two expected below.
  const std::size_t before = count_logged("signaling task is gone; message dropped");
  // No hello was opened for the session "unknown", so this message cannot be sealed and must not
  // reach the queue.
  const SignalMessage bye(protocol::signal::Bye{"host", "unknown"});
  rt.block_on(send(handle, bye));
  EXPECT_EQ(queue.second.size(), 0u);
  // Replacing the receiver destroys the real one, which is how the sender sees a signalling task
  // that has gone. The two sends that follow must each return and log one line.
  queue.second = {};
  rt.block_on(send_answer());
  rt.block_on(send_answer());
  EXPECT_EQ(count_logged("WARN signaling task is gone; message dropped"), before + 2);
}

}  // namespace
}  // namespace qs::host::agent
