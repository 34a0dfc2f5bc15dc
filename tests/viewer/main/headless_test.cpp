// The headless receiver in-process: its lines, counters and dump file on
// plain values, and its run against a scripted session start on the virtual
// clock (time up, the session's own end, an interrupt, the 3 s close).
#include "viewer/main/headless.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <limits>
#include <mutex>

#include "base/files.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"
#include "tests/viewer/main/scripted_start.h"
#include "viewer/session/state.h"

namespace qs::viewer::main {
namespace {

using namespace std::chrono_literals;
using test::eventually;

SharedBytes bytes(std::initializer_list<std::uint8_t> b) { return SharedBytes(std::vector<std::uint8_t>(b)); }

// The two frames and two audio packets go in before the loop because line() reads the sink's
// counters when it is called: one key frame and one plain frame give "keyframes 1", and the plain
// frame must not raise that count. Numbers are printed to one decimal, so 12.34 ms becomes "12.3".
TEST(HeadlessLines, StatusEventsAsPrinted) {
  VideoStats full;
  full.fps = 60;
  full.kbps = 8000;
  full.rtt_ms = 12.34;
  full.host_frame_age_ms = 4.0;
  full.losses = 2;
  full.frames_dropped = 1;
  // Leaves the round trip and the host frame age unset, which print as "-" and so stay distinct
  // from a measured 0.
  VideoStats bare;
  bare.fps = 0;
  const struct {
    Status status;
    std::string line;
  } cases[] = {
      {Status::Stats{full},
       "video 60 fps 8000 kbit/s | rtt 12.3 ms | host frame age 4.0 ms | losses 2 dropped 1 | keyframes 1 | "
       "audio packets 2"},
      {Status::Stats{bare},
       "video 0 fps 0 kbit/s | rtt - | host frame age - | losses 0 dropped 0 | keyframes 1 | audio packets 2"},
      {Status::Ended{"Host busy: in a session"}, "ended: Host busy: in a session"},
      {Status::Connecting{}, "Connecting"},
      {Status::Connected{}, "Connected"},
  };
  Lines lines;
  Headless sink(std::nullopt, [&](std::string_view l) { lines.add(l); });
  Frame key;
  key.key = true;
  sink.frame(key);
  sink.frame(Frame{});
  sink.audio(bytes({1}), 0);
  sink.audio(bytes({2}), 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(sink.line(c.status), c.line);
    sink.status(c.status);
  }
  // line() only builds the text and status() hands it to the output: had line() printed too, there
  // would be twice as many lines as cases.
  EXPECT_EQ(lines.get().size(), std::size(cases));
  EXPECT_EQ(lines.get().back(), "Connected");
  // The Ended event raised the end notification, kept for the next waiter.
  EXPECT_TRUE(sink.ended().take());
  EXPECT_FALSE(sink.ended().take());
}

TEST(HeadlessDeadline, SaturatesInsteadOfOverflowing) {
  const Instant now = std::chrono::steady_clock::now();
  EXPECT_EQ(saturating_deadline(now, 0), now);
  EXPECT_EQ(saturating_deadline(now, 10), now + 10s);
  // On a nanosecond clock 2^40 s is about 1.1e21 ticks, past the signed 64-bit limit of about
  // 9.2e18. The largest signed value still fits as a count of seconds but not once scaled, and the
  // largest unsigned one would turn into -1 in a signed count.
  for (std::uint64_t s : {std::uint64_t{1} << 40, std::uint64_t(std::numeric_limits<std::int64_t>::max()),
                          std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(saturating_deadline(now, s), Instant::max());
  }
}

TEST(HeadlessDump, AccessUnitsAsAnnexB) {
  TempFolder dir;
  const std::string path = dir.path("out.h264");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  Headless sink(UniqueFd(fd), [](std::string_view) {});
  Frame idr;
  idr.key = true;
  idr.nals = {bytes({0x67, 1, 2}), bytes({0x68, 3}), bytes({0x65, 4, 5, 6})};
  Frame p;
  p.nals = {bytes({0x41, 7})};
  sink.frame(idr);
  sink.frame(p);
  EXPECT_EQ(sink.keyframes(), 1u);
  // The length is spelled out because the text begins with a zero byte, where a plain C string
  // would end. Each unit gets the four-byte start code 0 0 0 1: 7 + 6 + 8 + 6 = 27 bytes.
  const std::string expected("\0\0\0\1\x67\1\2\0\0\0\1\x68\3\0\0\0\1\x65\4\5\6\0\0\0\1\x41\7", 27);
  // The sink is still alive and holds the descriptor, so the units must have reached the file by
  // now, not on destruction.
  EXPECT_EQ(read_whole_file(path).value(), expected);
}

TEST(HeadlessDump, AFailedWriteStopsTheDumpAndIsReported) {
  // Opening /dev/full succeeds and each write to it fails with "no space left", so the failure
  // appears at the first frame and not at the open.
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  Headless sink(UniqueFd(fd), [](std::string_view) {});
  EXPECT_FALSE(sink.dump_failure());
  Frame idr;
  idr.key = true;
  idr.nals = {bytes({0x65, 1})};
  sink.frame(idr);
  // The second frame counts as lost too, while the key frame counter goes on as if there were no
  // dump.
  sink.frame(idr);
  EXPECT_EQ(sink.keyframes(), 2u);
  auto failure = sink.dump_failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->to_string(), "the dump file lacks 2 access units: No space left on device");
}

// Runs headless() on the runtime's threads while the test thread watches the future, moves the
// virtual clock and raises the interrupt. The callbacks in services() capture the fixture, so a
// run must not outlive it.
class HeadlessRun : public ::testing::Test {
 protected:
  HeadlessServices services() {
    HeadlessServices s;
    s.start = [this](Grant, Options o, std::shared_ptr<Sink> sink) { return fake.start(std::move(o), sink); };
    s.out = [this](std::string_view l) { lines.add(l); };
    s.clock = &clock;
    s.interrupts = false;
    // Shared with the test, which raises the interrupt by notify() and needs no real signal.
    s.interrupt = interrupt;
    return s;
  }
  static Grant grant() {
    Grant g;
    g.name = "Studio Mac";
    g.device = "device-1";
    return g;
  }
  std::future<Result<void>> run(std::uint64_t seconds, std::optional<std::string> dump = std::nullopt) {
    Options o;
    // Asked for on purpose, so that a test can see the run turn it off before the session starts.
    o.hevc = true;
    return asio::co_spawn(rt.context(), headless(grant(), o, seconds, std::move(dump), services()), asio::use_future);
  }
  // Waits (real time) for the run to end without moving the virtual clock.
  static bool ends(std::future<Result<void>>& f, std::chrono::milliseconds limit = 10s) {
    return f.wait_for(limit) == std::future_status::ready;
  }
  bool ends_by_advancing(std::future<Result<void>>& f, Duration at_most) { return steps.ends(f, at_most); }

  VirtualClock clock;
  ClockSteps steps{clock};
  ScriptedStart fake;
  Lines lines;
  std::shared_ptr<Wakeup> interrupt = std::make_shared<Wakeup>();
  // Stopped first: the scripted session's tasks use the members above.
  Runtime rt{2};
};

TEST_F(HeadlessRun, TimeUpClosesTheSession) {
  auto f = run(10);
  // Real time passes but the virtual clock stands still, so the ten seconds cannot be up.
  EXPECT_FALSE(ends(f, 200ms));
  ASSERT_TRUE(ends_by_advancing(f, 11s));
  EXPECT_TRUE(f.get());
  EXPECT_EQ(fake.closes.load(), 1);
  EXPECT_EQ(lines.get(), (std::vector<std::string>{"connecting to Studio Mac (device-1)", "Connecting", "ended: Closed"}));
  // H.265 is never offered.
  EXPECT_FALSE(fake.options->hevc);
}

TEST_F(HeadlessRun, ZeroSecondsClosesAtOnce) {
  auto f = run(0);
  // The deadline equals the current instant, so it is due without the clock moving on.
  ASSERT_TRUE(ends_by_advancing(f, 0ms));
  EXPECT_TRUE(f.get());
  EXPECT_EQ(fake.closes.load(), 1);
  EXPECT_EQ(lines.get().back(), "ended: Closed");
}

TEST_F(HeadlessRun, ASessionThatEndsByItselfEndsTheRun) {
  fake.ends_at_once = "Host busy: in a session";
  auto f = run(std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(ends(f));
  EXPECT_TRUE(f.get());
  // A session that has already ended is not sent a close.
  EXPECT_EQ(fake.closes.load(), 0);
  EXPECT_EQ(lines.get().back(), "ended: Host busy: in a session");
}

TEST_F(HeadlessRun, TheLongestRunHasNoTimer) {
  auto f = run(std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(ends(f, 200ms));
  // Checked after the 200 ms wait, which gives the run time to set a timer if it were going to;
  // its deadline saturates to Instant::max().
  EXPECT_EQ(clock.pending_timers(), 0u);
  interrupt->notify();
  ASSERT_TRUE(ends(f));
  EXPECT_TRUE(f.get());
}

TEST_F(HeadlessRun, InterruptClosesTheSession) {
  auto f = run(3600);
  EXPECT_FALSE(ends(f, 200ms));
  interrupt->notify();
  ASSERT_TRUE(ends(f));
  EXPECT_TRUE(f.get());
  EXPECT_EQ(fake.closes.load(), 1);
  EXPECT_EQ(lines.get().back(), "ended: Closed");
}

TEST_F(HeadlessRun, ASilentSessionIsGivenThreeSeconds) {
  fake.answers_close = false;
  auto f = run(0);
  ASSERT_TRUE(eventually([&] {
    // The run sets its zero-second timer on another thread at an unknown moment, so each try fires
    // whatever is due by now.
    clock.advance(0ms);
    return fake.closes.load() == 1;
  }));
  // The close wait's timer is set once the close went out.
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
  // Stops 100 ms short of the limit. Advancing before the timer was pending would start the three
  // seconds from the later time.
  clock.advance(2900ms);
  EXPECT_FALSE(ends(f, 100ms));
  ASSERT_TRUE(ends_by_advancing(f, 1s));
  EXPECT_TRUE(f.get());
  // Giving up on the silent session still counts as success, and the close is not sent again.
  EXPECT_EQ(fake.closes.load(), 1);
}

TEST_F(HeadlessRun, FailuresEndTheRun) {
  TempFolder dir;
  {
    // A dump file that cannot be created: nothing printed, no session.
    auto f = run(5, dir.path("missing/out.h264"));
    ASSERT_TRUE(ends(f));
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "No such file or directory (os error 2)");
    EXPECT_TRUE(lines.get().empty());
    EXPECT_EQ(fake.starts, 0);
  }
  {
    fake.fails = true;
    auto f = run(5, dir.path("out.h264"));
    ASSERT_TRUE(ends(f));
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "could not connect to the Quillstone service");
    // The first block printed nothing, so this line is the second run's alone: it is printed
    // before the start is tried, and a failed start adds no status line.
    EXPECT_EQ(lines.get(), std::vector<std::string>{"connecting to Studio Mac (device-1)"});
  }
}

TEST_F(HeadlessRun, ALossyDumpFailsTheRunAfterTheSession) {
  fake.sends_a_frame = true;
  auto f = run(0, "/dev/full");
  // The lost unit does not cut the session short: it is closed as usual, and only then does the
  // loss become the run's result.
  ASSERT_TRUE(ends_by_advancing(f, 0ms));
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the dump file lacks 1 access unit: No space left on device");
  EXPECT_EQ(fake.closes.load(), 1);
  EXPECT_EQ(lines.get().back(), "ended: Closed");
}

TEST(HeadlessOptions, FromTheLaunchOptions) {
  LaunchOptions l;
  l.bind = "127.0.0.1:0";
  l.max_fps = 30;
  l.auto_height = 720;
  l.max_height = 720;
  l.max_bitrate_kbps = 9000;
  const Options o = session_options(l);
  EXPECT_EQ(o.bind, l.bind);
  EXPECT_EQ(o.max_fps, 30u);
  EXPECT_EQ(o.auto_height, 720u);
  EXPECT_EQ(o.max_height, 720u);
  EXPECT_EQ(o.max_bitrate_kbps, 9000u);
  EXPECT_EQ(o.preferences, Preferences{});
  // Neither this nor the missing window comes from a launch option set above.
  EXPECT_TRUE(o.non_mac_host);
  EXPECT_FALSE(o.window);
}

}  // namespace
}  // namespace qs::viewer::main
