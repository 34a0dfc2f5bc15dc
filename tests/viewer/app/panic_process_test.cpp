// Panics in a real process: a worker's panic ends its thread and the
// process lives on; a panic on the main thread ends the process.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"

namespace qs {
namespace {

// Runs the probe program with HOME set to a fresh folder, so its log lands there and tests cannot
// see one another's files. Read log() after run(), since the probe writes the file.
struct Probe {
  TempFolder home;
  ProgramResult run(std::vector<std::string> args) {
    return run_program(QS_PANIC_PROBE, args, {{"HOME", home.root()}, {"NO_COLOR", "1"}});
  }
  std::string log() { return read_file(home.path("Library/Logs/Quillstone/client.log")); }
  std::string details() { return "Details are in " + home.path("Library/Logs/Quillstone/client.log"); }
};

TEST(PanicProcess, WorkerAfterFirstPictureShowsOnlyTheNotice) {
  Probe p;
  auto r = p.run({"worker", "shown"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole output is compared: the notice comes first, and "alive" after it shows that joining
  // the panicked thread returned and main went on.
  EXPECT_EQ(r.out, "notice: Internal error: worker broke with <redacted>. " + p.details() + "\nalive\n");
  EXPECT_NE(r.err.find("PANIC on thread 'worker' at "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("panic_probe.cpp:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("alert: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("T1"), std::string::npos) << r.err;
  // The Z ends a time stamp, so this matches the timed form that goes to the file.
  EXPECT_NE(p.log().find("Z PANIC on thread 'worker' at "), std::string::npos) << p.log();
}

TEST(PanicProcess, WorkerBeforeFirstPictureAlsoAlerts) {
  Probe p;
  // Without "shown" no picture counts as seen, so the worker's panic also raises the start alert.
  auto r = p.run({"worker"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("alert: Quillstone could not start: worker broke with <redacted>\n\n" + p.details()),
            std::string::npos)
      << r.err;
}

TEST(PanicProcess, TaskEndReportsAndTheProcessLives) {
  Probe p;
  auto r = p.run({"task", "shown"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("alive\n"), std::string::npos);
  EXPECT_NE(r.err.find("task broke on quillstone://connect?<2 values redacted: device,key>"), std::string::npos)
      << r.err;
  // K is the last character of the thrown text, so an unredacted message would put it right before
  // a line end.
  EXPECT_EQ(r.err.find("K\n"), std::string::npos);
}

TEST(PanicProcess, ACancelledTaskEndsQuietly) {
  Probe p;
  // Run without "shown", the state in which a real panic would also alert, so a cancellation
  // mistaken for a panic would show up.
  auto r = p.run({"cancelled"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "alive\n");
  EXPECT_EQ(r.err.find("PANIC"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("alert: "), std::string::npos) << r.err;
}

TEST(PanicProcess, MainThreadPanicAlertsAndEnds) {
  Probe p;
  auto r = p.run({"main", "shown"});
  // The probe returns kExitPanic once run_guarded reports false, and this pins its value.
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.err.find("PANIC on thread 'main' at "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("alert: Quillstone stopped: main broke\n\n" + p.details()), std::string::npos) << r.err;
  // The probe does set a notifier, but a panic on the main thread goes to the alert instead.
  EXPECT_EQ(r.out.find("notice:"), std::string::npos);
  EXPECT_NE(p.log().find("PANIC on thread 'main'"), std::string::npos);
}

}  // namespace
}  // namespace qs
