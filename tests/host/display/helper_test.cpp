// The display helper as real processes: our own program's `display-helper`
// against the fake window server, driven through its pipes directly (the
// child side) and through SessionDisplay::start_helper (the host side).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "host/capture/virtual_display.h"
#include "host/display/helper_protocol.h"
#include "host/display/session_display.h"
#include "tests/host/display/window_server_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace qs::host::display {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kFirstVirtual = 0x80000001u;  // the fake server's first id: all 32 bits

std::vector<std::string> helper_env(const std::string& socket) {
  return environment_with({{"QUILLSTONE_WINDOW_SERVER", socket}});
}

// The helper child with its pipes, spoken to directly.
class HelperChild {
 public:
  explicit HelperChild(const std::string& socket) {
    auto in = make_pipe();
    auto out = make_pipe();
    SpawnOptions o;
    o.argv = {QS_HOST_PROGRAM, "display-helper"};
    o.search_path = false;
    o.env = helper_env(socket);
    o.fds = {{0, in->read.get()}, {1, out->write.get()}};
    child = std::move(*spawn(o));
    input = std::move(in->write);
    output = std::move(out->read);
    reader.emplace(output.get());
  }
  void send(const std::string& text) {
    ASSERT_EQ(::write(input.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next reply line (nothing after 20 s of real time).
  std::optional<std::string> reply() {
    pollfd p{output.get(), POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return std::nullopt;
    return reader->next();
  }
  ExitStatus close_and_wait() {
    input.reset();
    return *child.wait();
  }

  Child child;
  UniqueFd input, output;
  std::optional<LineReader> reader;
};

class HelperChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)test::log_lines();
    if (!ws.ok()) GTEST_SKIP() << ws.why();
    ws.standard_layout(true);
  }
  test::WindowServerProcess ws;
};

TEST_F(HelperChildTest, BadRequestsAreEchoedWithoutTheCarriageReturn) {
  HelperChild h(ws.socket());
  h.send("1920 1080\r\n");
  EXPECT_EQ(h.reply(), "error bad request 1920 1080");
  h.send("1920 1080 sixty 1\n");
  EXPECT_EQ(h.reply(), "error bad request 1920 1080 sixty 1");
  h.send("-5 1080 60 1\n");
  EXPECT_EQ(h.reply(), "error bad request -5 1080 60 1");
  EXPECT_EQ(ws.virtual_count(), 0u);
  EXPECT_TRUE(h.close_and_wait().success());
}

TEST_F(HelperChildTest, ShowsMirrorsAndRestoresAtEndOfInput) {
  HelperChild h(ws.socket());
  h.send("1280\t 720 60 1\r\n");
  EXPECT_EQ(h.reply(), fmt::format("ready {}", kFirstVirtual));
  auto s = ws.state();
  ASSERT_TRUE(s.count(kFirstVirtual));
  EXPECT_EQ(s[kFirstVirtual].x, 0);
  EXPECT_EQ(s[1].mirror, kFirstVirtual);
  EXPECT_EQ(s[2].mirror, kFirstVirtual);
  // A second request leaves the shown display as it is.
  h.send("1920 1080 60 0\n");
  EXPECT_EQ(h.reply(), "error This helper already shows a virtual display");
  EXPECT_EQ(ws.state()[1].mirror, kFirstVirtual);

  EXPECT_TRUE(h.close_and_wait().success());
  s = ws.state();
  EXPECT_FALSE(s.count(kFirstVirtual));
  EXPECT_EQ(s[1].mirror, 0u);
  EXPECT_EQ(s[2].mirror, 0u);
  EXPECT_EQ(s[2].x, 1920);
  EXPECT_EQ(s[1].mode, 1u);
}

TEST_F(HelperChildTest, RefusedCreationIsRetriedFourTimes) {
  ws.ctl("refuse create 2 3");
  HelperChild h(ws.socket());
  h.send("1280 720 60 0\n");
  EXPECT_EQ(h.reply(), fmt::format("ready {}", kFirstVirtual));
  h.close_and_wait();

  ws.ctl("refuse create 2 4");
  HelperChild again(ws.socket());
  again.send("1280 720 60 0\n");
  EXPECT_EQ(again.reply(), "error macOS did not create a virtual display (creation refused)");
  ws.ctl("refuse create 1 1");
  again.send("1280 720 60 0\n");
  EXPECT_EQ(again.reply(), "error macOS did not create a virtual display (classes missing)");
}

TEST_F(HelperChildTest, WaitsForTheModeAndForTheSwitch) {
  ws.ctl("offer-late 4");
  ws.ctl("switch-late 4");
  HelperChild h(ws.socket());
  h.send("1280 720 59.94 1\n");
  EXPECT_EQ(h.reply(), fmt::format("ready {}", kFirstVirtual));
}

TEST_F(HelperChildTest, ARefusedMirrorUndoesEverything) {
  ws.ctl("refuse-mirror 2");
  HelperChild h(ws.socket());
  h.send("1280 720 60 0\n");
  EXPECT_EQ(h.reply(), "error Display 2 cannot mirror the virtual display");
  EXPECT_TRUE(test::eventually([&] { return ws.virtual_count() == 0; }));
  auto s = ws.state();
  EXPECT_EQ(s[1].mirror, 0u);
  EXPECT_EQ(s[1].mode, 1u);
}

TEST_F(HelperChildTest, AKilledHelperIsUndoneByTheWindowServer) {
  HelperChild h(ws.socket());
  h.send("1280 720 60 0\n");
  ASSERT_EQ(h.reply(), fmt::format("ready {}", kFirstVirtual));
  ASSERT_TRUE(h.child.signal(SIGKILL));
  (void)h.child.wait();
  EXPECT_TRUE(test::eventually([&] {
    auto s = ws.state();
    return !s.count(kFirstVirtual) && s[1].mirror == 0 && s[2].mirror == 0;
  }));
}

// The host side.
class HelperHostTest : public HelperChildTest {
 protected:
  void SetUp() override {
    HelperChildTest::SetUp();
    if (IsSkipped()) return;
    client = ws.client();
    ASSERT_TRUE(client);
    clear_virtual_display();
  }
  void TearDown() override { clear_virtual_display(); }

  DisplayServices services(Waits waits = {}) {
    DisplayServices s;
    s.config = client.get();
    s.launch.executable = QS_HOST_PROGRAM;
    s.launch.env = helper_env(ws.socket());
    s.waits = std::move(waits);
    return s;
  }

  // Waits on the virtual clock. It keeps pace with real time (it moves
  // only by what was really slept), so a live helper gets all the time it
  // is given however slow the machine; once `hurry` is set it moves 10 ms
  // for each real millisecond, which only waits on a helper known to be
  // stuck may do.
  Waits paced_waits() {
    return Waits{&clock, [this](Duration d) {
                   if (hurry) {
                     clock.advance(d);
                     std::this_thread::sleep_for(1ms);
                   } else {
                     std::this_thread::sleep_for(d);
                     clock.advance(d);
                   }
                 }};
  }

  std::shared_ptr<platform::fake::WindowServerClient> client;
  VirtualClock clock;
  std::atomic<bool> hurry{false};
};

TEST_F(HelperHostTest, StartsPublishesAndStopsAHelper) {
  SessionDisplay s(services());
  auto started = s.start_helper({1280, 720, true, 60});
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(*started, "virtual display 1280x720 pt (HiDPI) @ 60 Hz");
  EXPECT_EQ(s.virtual_id, kFirstVirtual);
  EXPECT_EQ(s.changes, 1u);
  EXPECT_EQ(capture::virtual_points(), std::uint64_t{1280} << 32 | 720);
  EXPECT_EQ(capture::virtual_display(), (capture::VirtualDisplay{kFirstVirtual, 2560, 1440}));

  s.restore();
  EXPECT_EQ(capture::virtual_points(), 0u);
  EXPECT_EQ(capture::virtual_display(), std::nullopt);
  EXPECT_EQ(s.helper, nullptr);
  EXPECT_EQ(s.changes, 2u);
  EXPECT_EQ(ws.virtual_count(), 0u);
  EXPECT_EQ(ws.state()[1].mirror, 0u);
}

TEST_F(HelperHostTest, ALockedScreenLeavesTheRunningHelper) {
  SessionDisplay s(services());
  ASSERT_TRUE(s.start_helper({1280, 720, false, 60}));
  ws.ctl("lock 1");
  auto again = s.start_helper({1920, 1080, false, 60});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "The Mac is locked");
  EXPECT_NE(s.helper, nullptr);
  EXPECT_EQ(ws.virtual_count(), 1u);
}

TEST_F(HelperHostTest, AnErrorReplyBecomesTheErrorAndStopsTheHelper) {
  ws.ctl("refuse create 1 1");
  SessionDisplay s(services());
  auto started = s.start_helper({1280, 720, false, 60});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "macOS did not create a virtual display (classes missing)");
  EXPECT_EQ(s.helper, nullptr);
  EXPECT_EQ(s.virtual_mode, std::nullopt);
  EXPECT_EQ(s.changes, 0u);
}

// The end of the helper's output is the answer: the wait does not run on to
// its time-out (that error would say "timed out").
TEST_F(HelperHostTest, AHelperThatEndsWithoutAnswerIsReportedAtOnce) {
  auto svc = services(paced_waits());
  svc.launch.executable = "/bin/true";
  SessionDisplay s(std::move(svc));
  auto started = s.start_helper({1280, 720, false, 60});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "display helper did not answer: the helper closed its output");
}

TEST_F(HelperHostTest, NoAnswerWithinTwelveSecondsAndAHungHelperIsKilled) {
  ws.ctl("hang create");
  const std::size_t kills = test::count_logged("display helper did not finish; stopping it");
  hurry = true;  // the helper never answers nor ends by itself
  SessionDisplay s(services(paced_waits()));
  const Instant start = clock.now();
  auto started = s.start_helper({1280, 720, false, 60});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "display helper did not answer: timed out");
  // 12 s for the answer, then 8 s for the helper (stuck in the window server) to end.
  EXPECT_GE(clock.now() - start, 20s);
  EXPECT_LT(clock.now() - start, 21s);
  EXPECT_EQ(test::count_logged("display helper did not finish; stopping it"), kills + 1);
}

TEST_F(HelperHostTest, AHelperStuckInItsRestoreIsKilledAfterEightSeconds) {
  SessionDisplay s(services(paced_waits()));
  ASSERT_TRUE(s.start_helper({1280, 720, false, 60}));
  ws.ctl("hang release");
  hurry = true;  // from here on the helper cannot end by itself
  const std::size_t kills = test::count_logged("display helper did not finish; stopping it");
  const Instant start = clock.now();
  s.restore();
  EXPECT_GE(clock.now() - start, 8s);
  EXPECT_EQ(test::count_logged("display helper did not finish; stopping it"), kills + 1);
  // The killed helper's layout goes with it.
  EXPECT_TRUE(test::eventually([&] { return ws.virtual_count() == 0 && ws.state()[1].mirror == 0; }));
}

TEST_F(HelperHostTest, HelperLogLinesAreCopied) {
  ws.ctl("offer-late 1000");
  SessionDisplay s(services());
  auto started = s.start_helper({1280, 720, false, 60});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "The virtual display did not offer the viewer's resolution");
  EXPECT_TRUE(test::logged("display helper: "));
  EXPECT_TRUE(test::logged("wanted VirtualMode { width: 1280, height: 720, hidpi: false, refresh: 60.0 }"));
}

}  // namespace
}  // namespace qs::host::display
