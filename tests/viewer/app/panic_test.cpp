// Panic reports: where each one goes, by thread and by whether a picture
// was shown, and their redaction.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/support/case_name.h"
#include "tests/support/temp_folder.h"
#include "viewer/app/logging.h"
#include "viewer/app/panic.h"

namespace qs::viewer::logging {
namespace {

// Collects the texts sent to each output in order, so a test can check both what was sent and how
// often.
struct Recorded {
  std::vector<std::string> alerts, notices, err;
};

// Builds outputs that write into `r`. The lambdas hold a reference, so `r` must outlive the
// returned value. A null `log` stands for no log file.
PanicOutputs outputs(Recorded& r, LogFile* log, bool with_notifier, bool first_frame) {
  PanicOutputs o;
  o.log = log;
  o.alert = [&r](std::string_view t) { r.alerts.emplace_back(t); };
  // Without this the notifier stays empty, which is how a program with no window looks to
  // report_panic.
  if (with_notifier) o.notifier = [&r](std::string_view t) { r.notices.emplace_back(t); };
  o.first_frame = first_frame;
  o.err = [&r](std::string_view t) { r.err.emplace_back(t); };
  return o;
}

// One row of the routing table: the thread name, the notifier and the first picture are the
// inputs, the two lists are the exact texts expected.
struct Case {
  const char* name;
  const char* thread;
  bool notifier;
  bool first_frame;
  std::vector<std::string> alerts;
  std::vector<std::string> notices;
};

const char* kNoLog = "No log file could be written.";

class PanicRouting : public ::testing::TestWithParam<Case> {};

TEST_P(PanicRouting, GoesWhereItShould) {
  const Case& c = GetParam();
  Recorded r;
  report_panic(outputs(r, nullptr, c.notifier, c.first_frame), c.thread, "a.cpp:7", "boom", "  0: frame\n");
  EXPECT_EQ(r.alerts, c.alerts);
  EXPECT_EQ(r.notices, c.notices);
  // Standard error gets the report exactly once in each row, even where neither an alert nor a
  // notice is due.
  ASSERT_EQ(r.err.size(), 1u);
  // The backtrace already ends its own line, so the second line end leaves a blank line after the
  // report.
  EXPECT_EQ(r.err[0], std::string("PANIC on thread '") + c.thread + "' at a.cpp:7: boom\nbacktrace:\n  0: frame\n\n");
}

const std::string kStartAlert = std::string("Quillstone could not start: boom\n\n") + kNoLog;
const std::string kStoppedAlert = std::string("Quillstone stopped: boom\n\n") + kNoLog;
const std::string kNotice = std::string("Internal error: boom. ") + kNoLog;

// A worker gives a notice if there is a notifier, and an alert only before the first picture. The
// main thread alerts in both states, and the picture just changes "could not start" to "stopped".
// The names are sentences, so case_name has to turn them into the letters, digits and underscores
// that GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Table, PanicRouting,
    ::testing::Values(Case{"worker after first picture: notice only", "decoder", true, true, {}, {kNotice}},
                      Case{"worker before first picture: notice and alert", "decoder", true, false, {kStartAlert},
                           {kNotice}},
                      Case{"worker without a window: alert", "unnamed", false, false, {kStartAlert}, {}},
                      Case{"worker after first picture without notifier: nothing", "audio", false, true, {}, {}},
                      Case{"main before first picture", "main", true, false, {kStartAlert}, {}},
                      Case{"main after first picture: stopped", "main", true, true, {kStoppedAlert}, {}}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

TEST(PanicReport, EveryPartIsRedacted) {
  const std::string r = panic_report("t ticket=1", "x://f?a=1:3", "open quillstone://connect?key=K failed",
                                     "  0: key=abc\n");
  EXPECT_EQ(r,
            "PANIC on thread 't <redacted>' at x://f?<1 values redacted: a>: open "
            "quillstone://connect?<1 values redacted: key> failed\nbacktrace:\n  0: <redacted>\n")
      << r;
}

TEST(PanicReport, FileLineHasMillisecondTimeAndOneLineEnd) {
  TempFolder t;
  auto file = LogFile::open(t.path("client.log"));
  ASSERT_TRUE(file);
  Recorded r;
  // The backtrace ends in two line ends here, and the file must still get exactly one.
  report_panic(outputs(r, file->get(), false, false), "main", "a.cpp:1", "boom", "  0: f\n\n");
  const std::string s = read_file(t.path("client.log"));
  // regex_match has to cover the whole file, so extra text before or after the report would fail.
  EXPECT_TRUE(std::regex_match(
      s, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z PANIC on thread 'main' at a.cpp:1: "
                          "boom\nbacktrace:\n  0: f\n")))
      << s;
  ASSERT_EQ(r.alerts.size(), 1u);
  EXPECT_EQ(r.alerts[0], "Quillstone could not start: boom\n\nDetails are in " + t.path("client.log"));
}

TEST(PanicReport, BacktraceIsCaptured) { EXPECT_FALSE(capture_backtrace().empty()); }

TEST(ThreadNames, SetPerThread) {
  std::string seen;
  // The thread is joined within the same statement, so `seen` is complete before it is read.
  std::thread([&] { seen = thread_name(); }).join();
  EXPECT_EQ(seen, "unnamed");
  std::thread([&] {
    // At 25 characters this is longer than the 15 that Linux keeps for a thread's system name, so
    // the name must be stored whole elsewhere.
    set_thread_name("a-rather-long-thread-name");
    seen = thread_name();
  }).join();
  EXPECT_EQ(seen, "a-rather-long-thread-name");
}

TEST(RunGuarded, CatchesAndTells) {
  EXPECT_TRUE(run_guarded([] {}));
  // Throws the unwinding type directly, which checks the catch and the false result without a
  // panic report.
  EXPECT_FALSE(run_guarded([] { throw PanicUnwind{}; }));
}

}  // namespace
}  // namespace qs::viewer::logging
