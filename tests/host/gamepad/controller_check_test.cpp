#include "host/cli/controller_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "base/process.h"
#include "host/gamepad/handover.h"
#include "tests/support/temp_folder.h"
#include "tests/host/gamepad/fake_app.h"
#include "tests/support/case_name.h"

namespace qs::host::cli {
namespace {

using namespace std::chrono_literals;
using gamepad::PadFrame;
using gamepad::PadFrameKind;
using gamepad::PadKind;
using gamepad::testing::FakeApp;

const std::string kNoController =
    "no controller: Xbox Wireless Controller or DualShock 4 via the Quillstone app (macOS 15 or later)";

// The reports the check must produce, in order, for a kind.
std::vector<PadFrame> expected_reports(PadKind kind) {
  std::vector<std::pair<std::optional<std::size_t>, std::optional<std::pair<std::size_t, float>>>> steps;
  steps.push_back({0, std::nullopt});
  for (std::size_t b = 1; b <= 15; ++b) {
    if (b == 8 && kind == PadKind::PlayStation) continue;
    steps.push_back({b, std::nullopt});
  }
  steps.push_back({std::nullopt, std::pair{std::size_t{0}, 1.0f}});
  steps.push_back({std::nullopt, std::pair{std::size_t{1}, -1.0f}});
  steps.push_back({std::nullopt, std::pair{std::size_t{2}, 1.0f}});
  steps.push_back({std::nullopt, std::pair{std::size_t{3}, -1.0f}});
  std::vector<PadFrame> out;
  std::uint8_t seq = 3;  // after unplugAll and plugIn
  for (const auto& [button, axis] : steps) {
    std::array<float, 17> b{};
    std::array<float, 4> a{};
    if (button) b[*button] = 1.0f;
    if (axis) a[axis->first] = axis->second;
    const auto state = gamepad::state_from_values(b, a);
    if (kind == PadKind::PlayStation)
      out.push_back(gamepad::make_frame(PadFrameKind::Report, 0, seq++, gamepad::playstation_report(state)));
    else
      out.push_back(gamepad::make_frame(PadFrameKind::Report, 0, seq++, gamepad::xbox_report(state)));
  }
  return out;
}

// Everything the app reads from one check: the opening unplugAll, the
// plug-in, the reports, the unplug and the closing unplugAll.
std::vector<PadFrame> expected_frames(PadKind kind) {
  auto frames = expected_reports(kind);
  const auto k = static_cast<std::uint8_t>(kind);
  frames.insert(frames.begin(), gamepad::make_frame(PadFrameKind::PlugIn, 0, 2, std::span(&k, 1)));
  frames.insert(frames.begin(), gamepad::make_frame(PadFrameKind::UnplugAll, 0, 1));
  const auto seq = static_cast<std::uint8_t>(frames.size() + 1);
  frames.push_back(gamepad::make_frame(PadFrameKind::Unplug, 0, seq));
  frames.push_back(gamepad::make_frame(PadFrameKind::UnplugAll, 0, static_cast<std::uint8_t>(seq + 1)));
  return frames;
}

struct KindCase {
  std::string arg;
  PadKind kind;
};
std::string describe(const KindCase& c) { return "kind " + (c.arg.empty() ? std::string("omitted") : c.arg); }

TEST(ControllerCheckKind, OnlyExactlyPsIsADualShock) {
  EXPECT_EQ(controller_check_kind("ps"), PadKind::PlayStation);
  for (const char* k : {"PS", "xbox", "", "ps ", "dualshock"}) EXPECT_EQ(controller_check_kind(k), PadKind::Xbox) << k;
}

class RecordingConsole : public Console {
 public:
  void out(std::string_view t) override {
    std::lock_guard lock(mu);
    stdout_text += t;
  }
  void err(std::string_view t) override {
    {
      std::lock_guard lock(mu);
      stderr_text += t;
    }
    changed.notify_all();
  }
  std::string read_stdin_line() override { return {}; }
  // Waits (in real time) until something has been written to standard error.
  bool wait_err() {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return !stderr_text.empty(); });
  }
  std::mutex mu;
  std::condition_variable changed;
  std::string stdout_text, stderr_text;
};

// The frames the app must have when the check begins its wait number
// `step`: unplugAll and plugIn, then one report per state; after the last
// state, the unplug and the closing unplugAll.
std::size_t frames_before_wait(std::size_t step, std::size_t states) {
  return step < states ? 3 + step : states + 4;
}

// The check in this process on a virtual clock. Each wait moves time, once
// the passthrough thread has written what the step should produce (so that
// the test does not outrun it in real time).
ControllerCheckEnv virtual_env(VirtualClock& clock, FakeApp& app, Console& console,
                               std::function<std::size_t(std::size_t step)> frames_wanted) {
  ControllerCheckEnv env;
  env.clock = &clock;
  env.console = &console;
  env.connector = [&] { return app.connect(clock); };
  env.sleep = [&clock, &app, frames_wanted, step = std::size_t{0}](Duration d) mutable {
    app.wait_frames(frames_wanted(step++));
    clock.advance(d);
  };
  return env;
}

class InProcess : public ::testing::TestWithParam<KindCase> {};

TEST_P(InProcess, PressesEachButtonOfItsKindAndSucceeds) {
  VirtualClock clock;
  FakeApp app;
  RecordingConsole console;
  const auto reports = expected_reports(GetParam().kind);
  ControllerCheckEnv env = virtual_env(clock, app, console, [n = reports.size()](std::size_t step) {
    return frames_before_wait(step, n);
  });
  const Instant start = clock.now();
  auto r = controller_check(GetParam().arg, env);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(clock.now() - start, GetParam().kind == PadKind::PlayStation ? 8000ms : 8250ms);
  EXPECT_EQ(console.stderr_text, "");
  const auto expected = expected_frames(GetParam().kind);
  EXPECT_EQ(app.frames(expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, InProcess,
                         ::testing::Values(KindCase{"xbox", PadKind::Xbox}, KindCase{"ps", PadKind::PlayStation},
                                           KindCase{"PS", PadKind::Xbox}, KindCase{"", PadKind::Xbox}),
                         test::DescribedName{});

TEST(ControllerCheckInProcess, ARefusedControllerRunsTheWholeSequenceAndFails) {
  VirtualClock clock;
  FakeApp app;
  for (int i = 0; i < 20; ++i) app.script(gamepad::testing::Reply::refused(3));
  RecordingConsole console;
  // The first plug-in is refused before time moves: the first wait holds
  // until the refusal has been read and reported, or the virtual clock would
  // run past the reply's time-out while the app is still answering. Later
  // plug-ins come every second while the sequence runs.
  ControllerCheckEnv env = virtual_env(clock, app, console, [&console](std::size_t step) {
    if (step == 0) {
      EXPECT_TRUE(console.wait_err());
    }
    return std::size_t{2};
  });
  const Instant start = clock.now();
  auto r = controller_check("xbox", env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), kNoController);
  EXPECT_EQ(clock.now() - start, 8250ms);
  EXPECT_EQ(console.stderr_text, "Failed { slot: 0, reason: \"macOS refused the controller (code 3)\" }\n");
}

// The real program with the fake app on its standard input.
struct Run {
  ExitStatus status;
  std::string out, err;
  std::vector<gamepad::testing::Received> frames;
  std::chrono::steady_clock::time_point spawned;
};

Run run_check(const std::vector<std::string>& args, bool with_socket) {
  TempFolder dir;
  FakeApp app;
  SpawnOptions o;
  o.argv = {QS_HOST_PROGRAM, "controller-check"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.search_path = false;
  std::map<std::string, std::optional<std::string>> env{{"QUILLSTONE_CONFIG_DIR", dir.path("config")},
                                                        {"HOME", dir.path("home")}};
  env["QUILLSTONE_PADS"] = with_socket ? std::optional<std::string>("fd:0") : std::nullopt;
  o.env = environment_with(env);
  auto out = make_pipe();
  auto err = make_pipe();
  auto null = open_dev_null();
  EXPECT_TRUE(out && err && null);
  o.fds = {{0, with_socket ? app.host_fd() : null->get()}, {1, out->write.get()}, {2, err->write.get()}};
  const auto spawned = std::chrono::steady_clock::now();
  auto child = spawn(o);
  EXPECT_TRUE(child) << child.error().to_string();
  app.close_host_end();
  out->write.reset();
  err->write.reset();
  Run r;
  r.spawned = spawned;
  auto read_all = [](int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
  };
  std::string err_text;
  std::thread err_reader([&] { err_text = read_all(err->read.get()); });
  r.out = read_all(out->read.get());
  err_reader.join();
  r.err = err_text;
  auto status = child->wait();
  EXPECT_TRUE(status);
  r.status = *status;
  if (with_socket) {
    EXPECT_TRUE(app.wait_closed());
  }
  r.frames = app.wait_frames(0);
  EXPECT_EQ(app.bad_frame(), std::nullopt);
  return r;
}

class Program : public ::testing::TestWithParam<KindCase> {};

TEST_P(Program, RunsTheWholeSequenceWithItsTiming) {
  const auto& c = GetParam();
  const auto r = run_check({c.arg}, true);
  EXPECT_TRUE(r.status.success()) << r.status.to_string() << " " << r.err;
  // No output of its own; the log goes to standard output.
  EXPECT_NE(r.out.find("controller 1 connected"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  std::vector<PadFrame> frames;
  for (const auto& f : r.frames) frames.push_back(f.frame);
  const auto wanted = expected_frames(c.kind);
  EXPECT_EQ(frames, wanted);
  ASSERT_EQ(r.frames.size(), wanted.size());
  // Button 0 is held 3 s, every later state 250 ms, the unplug follows the
  // last state after 250 ms: each frame comes at least that long after the
  // first report was written, so at least that long after the program was
  // started. The start is the reference because it is ours: the time the
  // fake app read the first report can be late on a loaded machine, which
  // would make every later frame look early.
  const auto since_start = [&](std::size_t i) { return r.frames[i].real_time - r.spawned; };
  for (std::size_t i = 3; i + 1 < r.frames.size(); ++i)
    EXPECT_GE(since_start(i), 3000ms + (i - 3) * 250ms) << "frame " << i;
  // The process ends about 500 ms after the unplug.
}

INSTANTIATE_TEST_SUITE_P(Kinds, Program,
                         ::testing::Values(KindCase{"xbox", PadKind::Xbox}, KindCase{"ps", PadKind::PlayStation}),
                         test::DescribedName{});

TEST(ProgramWithoutController, WritesTheStatusRunsTheSequenceAndFails) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = run_check({}, false);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 8000ms);
  EXPECT_EQ(r.status.code, 1) << r.status.to_string();
  EXPECT_EQ(r.err, "Unavailable { reason: \"controllers need the host started by the Quillstone app\" }\n"
                   "Error: " + kNoController + "\n");
  EXPECT_TRUE(r.frames.empty());
}

}  // namespace
}  // namespace qs::host::cli
