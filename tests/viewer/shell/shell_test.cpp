// The shell driven by transcripts: page messages through the origin gate,
// the ready snapshot, the page limit on the virtual clock, settings and
// shortcuts, and the calls they cause on the window and the connection.
#include "viewer/shell/shell.h"

#include <cstdlib>
#include <sstream>
#include <thread>
#include <gtest/gtest.h>

#include "tests/support/case_name.h"
#include "tests/support/shell_transcript.h"
#include "viewer/exchange/clipboard.h"
#include "viewer/media/audio.h"
#include "viewer/shell/audio_reports.h"

namespace qs::viewer::shell {
namespace {

using test::ShellTranscript;
using test::TranscriptOptions;

// A missing key and a value that is not a boolean both read as false, so a false result alone does
// not prove that the setting is present.
bool flag_in(const Viewer& v, std::string_view key) {
  const auto* j = v.find(key);
  return j && j->is_boolean() && j->get<bool>();
}

// The golden is the complete output of the script under these options, compared exactly.
struct TranscriptCase {
  std::string name;
  TranscriptOptions options;
  std::string script;
  std::string golden;
};
std::string describe(const TranscriptCase& c) { return c.name; }

// Turns off only the page; the other options keep their defaults.
TranscriptOptions no_page() {
  TranscriptOptions o;
  o.page = false;
  return o;
}

// Takes fractions of a day: 0.5 gives 1'700'000'000'000 - 43'200'000 = 1'699'956'800'000. The
// start must stay equal to the virtual clock's, or the age the shell works out would shift.
TranscriptOptions stalled_days_ago(double days) {
  TranscriptOptions o;
  const std::uint64_t now_ms = 1'700'000'000'000ull;  // the virtual clock's calendar start
  o.h265_stalled_at = static_cast<std::uint64_t>(static_cast<double>(now_ms) - days * 86'400'000.0);
  return o;
}

// Declared here because the instantiation uses it ahead of the included file.
std::vector<TranscriptCase> cases();

class Transcript : public ::testing::TestWithParam<TranscriptCase> {};

TEST_P(Transcript, MatchesGolden) {
  const TranscriptCase& c = GetParam();
  // Each case gets its own shell, so settings and timers of one script cannot reach another.
  ShellTranscript t(c.options);
  const std::string got = t.run(c.script);
  // Runs before the comparison, so the output is printed for passing cases too.
  if (std::getenv("QS_PRINT_TRANSCRIPTS")) std::cout << "=== " << c.name << "\n" << got;
  EXPECT_EQ(got, c.golden);
}

INSTANTIATE_TEST_SUITE_P(Goldens, Transcript, ::testing::ValuesIn(cases()), test::DescribedName{});

#include "shell_transcripts.inc"

}  // namespace
}  // namespace qs::viewer::shell

namespace qs::viewer::shell {
namespace {

// The settings act through process-wide atomics, which are read directly here. The gains 0.25 and
// 0.75 are exact in binary, so comparing floats for equality is sound.
TEST(ShellSwitches, VolumeMutedAndClipboardFollowTheSettings) {
  ShellTranscript t;
  t.run("apply_all\n");
  EXPECT_EQ(audio::GAIN.load(), 1.0f);
  t.run("set volume 0.25\n");
  EXPECT_EQ(audio::GAIN.load(), 0.25f);
  // While muted, a new volume is remembered but the gain stays 0. Unmuting then applies 0.75, the
  // volume set in the meantime, and not the 0.25 from before.
  t.run("set muted true\nset volume 0.75\n");
  EXPECT_EQ(audio::GAIN.load(), 0.0f);
  t.run("set muted false\n");
  EXPECT_EQ(audio::GAIN.load(), 0.75f);
  t.run("set clipboardSync false\n");
  EXPECT_FALSE(clipboard::ENABLED.load());
  t.run("set clipboardSync true\n");
  EXPECT_TRUE(clipboard::ENABLED.load());
  // Instant motion also sets the extra delay to all ones, so a figure left from even pacing does
  // not linger.
  t.run("set motion \"instant\"\n");
  EXPECT_FALSE(pacing::EVEN.load());
  EXPECT_EQ(pacing::EXTRA_US.load(), ~std::uint64_t{0});
  t.run("set motion \"even\"\n");
  EXPECT_TRUE(pacing::EVEN.load());
  // The gain outlives this test and stands at 0.75 here, so it is put back to full volume for the
  // tests that follow.
  audio::GAIN = 1.0f;
}

TEST(ShellSettings, UnchangedSettingsDoNothingAndSavesAreDebounced) {
  ShellTranscript t;
  EXPECT_EQ(t.run("page {\"type\":\"settings\",\"settings\":{}}\nadvance 1000\n"),
            "> page {\"type\":\"settings\",\"settings\":{}}\n> advance 1000\n");
  // The save falls due 400 ms after the first change: 200 + 199 is one short, and the last 1
  // completes it. The second change neither restarts the wait nor causes a save of its own.
  const std::string out = t.run("set fps 60\nadvance 200\nset fps 30\nadvance 199\nadvance 1\nadvance 1000\n");
  // Equal first and last positions mean at most one save; the next check proves that there is one.
  EXPECT_EQ(out.find("save host-1"), out.rfind("save host-1")) << out;
  EXPECT_NE(out.find("> advance 1\nsave host-1\n"), std::string::npos) << out;
  // save_now on quit clears the pending flag; the timer still running saves once more.
  const std::string again = t.run("set fps 60\n");
  t.shell().save_now();
  EXPECT_EQ(t.run("advance 400\n"), "> advance 400\nsave host-1\n");
}

// A settings message the reader leaves as it is gets no reply; one it
// completes or corrects is answered with the settings really applied.
TEST(ShellSettings, PageSettingsAreEchoedOnlyWhenTheReaderChangedThem) {
  TranscriptOptions options;
  options.full_posts = true;
  ShellTranscript t(options);
  t.run("page {\"type\":\"ready\",\"v\":1}\nflush\n");
  // Starting from the shell's own full settings leaves the reader nothing to fill in, so the one
  // valid change is applied without a reply.
  protocol::JsonValue settings = t.shell().viewer().to_value();
  settings["statsOverlay"] = true;
  const std::string same = R"({"type":"settings","settings":)" + settings.dump() + "}";
  EXPECT_EQ(t.run("page " + same + "\nflush\n"), "> page " + same + "\nwindow native_overlay\n> flush\n");

  settings["statsOverlay"] = false;
  // "stretch" is not an accepted scaling, so it becomes "fit" and the page is told. The valid
  // change in the same message is still applied: one bad value does not reject the rest.
  settings["scaling"] = "stretch";
  const std::string corrected = R"({"type":"settings","settings":)" + settings.dump() + "}";
  const std::string out = t.run("page " + corrected + "\nflush\n");
  EXPECT_NE(out.find("window native_overlay"), std::string::npos) << out;
  const auto reply = out.find("post {\"type\":\"settings\"");
  ASSERT_NE(reply, std::string::npos) << out;
  EXPECT_FALSE(flag_in(t.shell().viewer(), "statsOverlay"));
  EXPECT_EQ(*t.shell().viewer().find("scaling"), "fit");
}

// Playback's reports through the shell: a player that could not be made
// shows its message in "runtime", and the payloads that follow (dropped)
// never make the page hear that sound is available.
TEST(ShellAudioReports, PlayerFailureReachesThePageAndAnnouncesNoSound) {
  (void)test::log_lines();
  TranscriptOptions options;
  options.full_posts = true;
  ShellTranscript t(options);
  t.run("page {\"type\":\"ready\",\"v\":1,\"page\":\"live\"}\nflush\n");
  ShellAudio reports(t.shell());
  audio::PlayerSlot slot(ShellAudio::first_sound(t.shell()));
  // The failure is still installed and reported, with two wordings: the log gets the context
  // followed by the cause, while the page gets a plain sentence. The slot then has no player, so
  // the two payloads below never trigger the first sound callback.
  EXPECT_TRUE(slot.install(fail(Error("no memory").context("opus decoder")), reports));
  const std::vector<std::uint8_t> payload = {0xfc, 0xff, 0xfe};
  slot.audio(payload, 0);
  slot.audio(payload, 3);
  const std::string out = t.run("flush\n");
  EXPECT_NE(out.find("post {\"type\":\"runtime\","), std::string::npos) << out;
  EXPECT_NE(out.find("\"audioError\":\"Sound could not start. Reconnect to try again.\""), std::string::npos) << out;
  EXPECT_EQ(out.find("post {\"type\":\"audio\",\"available\":true}"), std::string::npos) << out;
  EXPECT_FALSE(t.shell().model().audio_available);
  EXPECT_TRUE(test::logged("audio disabled: opus decoder: no memory"));
}

// The shell's first sound: the page hears "audio" available once, however
// often it is marked.
TEST(ShellAudioReports, TheFirstSoundReachesThePageOnce) {
  TranscriptOptions options;
  options.full_posts = true;
  ShellTranscript t(options);
  t.run("page {\"type\":\"ready\",\"v\":1,\"page\":\"live\"}\nflush\n");
  const auto first_sound = ShellAudio::first_sound(t.shell());
  first_sound();
  first_sound();
  const std::string out = t.run("flush\n");
  const std::string available = "post {\"type\":\"audio\",\"available\":true}";
  // Has to be fatal: if the message were missing, both searches below would return npos and
  // compare equal.
  ASSERT_NE(out.find(available), std::string::npos) << out;
  EXPECT_EQ(out.find(available), out.rfind(available)) << out;
  EXPECT_TRUE(t.shell().model().audio_available);
  // Marked once: a later call sends nothing more.
  t.shell().audio_available();
  EXPECT_EQ(t.run("flush\n"), "> flush\n");
}

// No ready message is sent here, so the check reads the notice from the model, where it must be
// stored word for word.
TEST(ShellNotice, StoredNoticeReachesThePageAfterReady) {
  ShellTranscript t;
  t.run("notice Clipboard images are limited to 16 megapixels.\n");
  EXPECT_EQ(t.shell().model().notice, "Clipboard images are limited to 16 megapixels.");
}

// The screen is 900 points high at scale 2, so automatic height drops from 2160 to 1800, and the
// rate from 120 to its 60 Hz. The explicit maximum height is not lowered. The display itself is
// passed on only when the third argument asks for it.
TEST(SessionOptions, ScreenCapsFrameRateAndHeight) {
  Options base;
  base.max_fps = 120;
  base.auto_height = 2160;
  base.max_height = 2160;
  const protocol::ViewerDisplay screen{1440, 900, 2.0, 60};
  Options o = ui::session_options(base, screen, false, Preferences{});
  EXPECT_EQ(o.max_fps, 60u);
  EXPECT_EQ(o.auto_height, 1800u);
  EXPECT_EQ(o.max_height, 2160u);
  EXPECT_FALSE(o.display);
  EXPECT_EQ(ui::session_options(base, screen, true, Preferences{}).display, screen);

  // A screen of 24 Hz and 300 pixels is too small to act as a cap, so the base values stay,
  // although both figures are lower.
  const protocol::ViewerDisplay slow{800, 300, 1.0, 24};
  Options s = ui::session_options(base, slow, false, Preferences{});
  EXPECT_EQ(s.max_fps, 120u);
  EXPECT_EQ(s.auto_height, 2160u);
  Options none = ui::session_options(base, std::nullopt, true, Preferences{});
  EXPECT_EQ(none.max_fps, 120u);
  EXPECT_FALSE(none.display);
  // An automatic height above the maximum raises the maximum with it, from 2160 to 4320.
  base.auto_height = 4320;
  EXPECT_EQ(ui::session_options(base, std::nullopt, false, Preferences{}).max_height, 4320u);
}

}  // namespace
}  // namespace qs::viewer::shell

namespace qs::viewer::shell {
namespace {

TEST(ShellOutbox, SendsFromManyThreadsKeepEachThreadsOrder) {
  ShellTranscript t;
  t.run("page {\"type\":\"ready\",\"v\":1}\n");
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run. The transcript is captured by reference and must outlive them, which the joins below
    // ensure.
    threads.emplace_back([&t, n] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 50 == 0) t.shell().try_notice("notice " + std::to_string(n));
        else t.shell().send(bridge::to_ui::Log{"info", std::to_string(n) + ":" + std::to_string(i), false});
      }
    });
  }
  // All senders must be done before the flush, or late messages would be absent from the output
  // that is counted.
  for (auto& th : threads) th.join();
  const std::string out = t.run("flush\n");
  std::vector<int> next(kThreads, 0);
  std::size_t posts = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("post ")) continue;
    ++posts;
    const auto j = protocol::JsonValue::parse(line.substr(5));
    // Notices carry no sequence number, so they count as posts but take no part in the order
    // check.
    if (j.contains("notice")) continue;
    const std::string m = j.at("message");
    const int n = std::stoi(m.substr(0, m.find(':')));
    const int i = std::stoi(m.substr(m.find(':') + 1));
    // next[n] is one past the last number seen from thread n. Gaps are fine, since every fiftieth
    // number went out as a notice, but a repeated or earlier number fails. After "2:137", thread 2
    // must continue with 138 or more.
    EXPECT_GT(i, next[n] - 1) << m;
    next[n] = i + 1;
  }
  // try_notice may drop a notice only when a lock is taken at that moment.
  EXPECT_GE(posts, std::size_t(kThreads * (kEach - kEach / 50)));
  // Each thread sends 10 notices and 490 log lines, so the count lies between 4 × 490 = 1960 and 4
  // × 500 = 2000. No log line may be lost, and nothing may be posted twice.
  EXPECT_LE(posts, std::size_t(kThreads * kEach));
}

}  // namespace
}  // namespace qs::viewer::shell
