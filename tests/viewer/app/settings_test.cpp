/*
 * Checks how the viewer's settings are read from JSON, looked up for one host, written as text and
 * saved to disk. The parsing tables come first: some odd values are dropped or replaced by a
 * default, others fail the whole parse with a line and column. The file tests then go through
 * save_viewer_to, which merges one host into what the file holds, using a lock file and a
 * temporary file that is renamed into place. A fixed time is passed in where the age of a stall
 * matters, so those results do not depend on the clock.
 */
#include "viewer/app/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "protocol/json/wire.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace qs::viewer {
namespace {

// One day in milliseconds: 24 * 60 * 60 * 1000.
constexpr std::uint64_t kDay = 86'400'000;
// A fixed present in milliseconds, handed in as `now` so that ages come out the same on each run.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// Returns a value, so it cannot use a fatal assertion: bad text marks the test as failed and gives
// a default value to go on with.
JsonValue json(std::string_view text) {
  auto v = protocol::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue();
}

// ---- reading ---------------------------------------------------------------

struct ReadCase {
  std::string name;
  std::string text;
  bool match_screen = false;
  // The expected position when the text gives neither matchScreen nor overlayPosition. Rows whose
  // text does give one of them have to state their own.
  OverlayPosition overlay = OverlayPosition::BottomLeft;
  std::vector<std::string> hosts = {};
  std::vector<std::string> stalls = {};
};

class SettingsParse : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SettingsParse, Reads) {
  // Host and stall lists are compared by name only; the stored values are covered by other tests.
  const ReadCase& c = GetParam();
  auto s = Settings::parse(c.text);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->match_screen, c.match_screen);
  // Compared as text, so a mismatch prints two readable positions.
  EXPECT_EQ(overlay_debug_text(s->overlay_position), overlay_debug_text(c.overlay));
  std::vector<std::string> hosts, stalls;
  // The names come out in the map's order, not the file's: the stall row has "one" before "big" in
  // its text but expects "big" first.
  for (const auto& [h, v] : s->viewers) hosts.push_back(h);
  for (const auto& [h, t] : s->h265_stalled_at) stalls.push_back(h);
  EXPECT_EQ(hosts, c.hosts);
  EXPECT_EQ(stalls, c.stalls);
}

// A host name may have up to 128 bytes. The 129-byte name is dropped without failing the parse, as
// are an empty name and an entry that is not an object.
const std::string kLong128(128, 'h');
const std::string kLong129(129, 'h');

// An absent or null overlayPosition gives BottomLeft, unless matchScreen is set, and then TopLeft.
// A position that is not recognised also gives TopLeft; case, spaces, hyphens and underscores in
// the name do not matter. Stall times must be whole numbers above zero, so 0, -5, 1.5, "123" and
// 1e3 are dropped, while the largest 64-bit value stays. The array form takes the same four fields
// by position: matchScreen, overlayPosition, viewers, h265StalledAt.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsParse,
    ::testing::Values(
        ReadCase{"EmptyObject", "{}"},
        ReadCase{"OnlyMatchScreenFalse", R"({"matchScreen":false})", false, OverlayPosition::TopLeft},
        ReadCase{"MatchScreenNull", R"({"matchScreen":null})"},
        ReadCase{"ByteOrderMark", "\xEF\xBB\xBF{\"matchScreen\":true}", true, OverlayPosition::TopLeft},
        ReadCase{"OverlayNumber", R"({"overlayPosition":42})", false, OverlayPosition::TopLeft},
        ReadCase{"OverlayObject", R"({"overlayPosition":{}})", false, OverlayPosition::TopLeft},
        ReadCase{"OverlayNull", R"({"overlayPosition":null})"},
        ReadCase{"OverlayCapitalsAndSpace", R"({"overlayPosition":"BOTTOM RIGHT"})", false,
                 OverlayPosition::BottomRight},
        ReadCase{"OverlayUnderscore", R"({"overlayPosition":"bottom_right"})", false, OverlayPosition::BottomRight},
        ReadCase{"OverlayHyphen", R"({"overlayPosition":"Top-Right"})", false, OverlayPosition::TopRight},
        ReadCase{"OverlayWritten", R"({"overlayPosition":"bottomLeft"})", false, OverlayPosition::BottomLeft},
        ReadCase{"OverlayBottomAlone", R"({"overlayPosition":"bottom"})", false, OverlayPosition::TopLeft},
        ReadCase{"ViewersEmptyArray", R"({"viewers":[]})"},
        ReadCase{"ViewersNull", R"({"viewers":null})"},
        ReadCase{"ViewerEntries",
                 R"({"viewers":{"a":{},"b":"text","c":{"fps":60},")" + kLong129 + R"(":{},")" + kLong128 +
                     R"(":{},"":{}}})",
                 false, OverlayPosition::BottomLeft, {"a", "c", kLong128}},
        ReadCase{"StallEntries",
                 R"({"h265StalledAt":{"zero":0,"neg":-5,"frac":1.5,"text":"123","exp":1e3,"one":1,"big":18446744073709551615}})",
                 false, OverlayPosition::BottomLeft, {}, {"big", "one"}},
        ReadCase{"StallsNotAnObject", R"({"h265StalledAt":[1,2]})"},
        ReadCase{"UnknownKeysIgnored", R"({"later":{"x":[1]},"matchScreen":true})", true, OverlayPosition::TopLeft},
        ReadCase{"WhitespaceAfter", "{\"matchScreen\":true} \t\r\n", true, OverlayPosition::TopLeft},
        ReadCase{"ArrayForm", R"([true,"bottomRight",{"a":{}},{"a":5}])", true, OverlayPosition::BottomRight, {"a"},
                 {"a"}},
        ReadCase{"ArrayFormShort", "[true]", true, OverlayPosition::TopLeft},
        ReadCase{"ArrayFormEmpty", "[]"}),
    [](const auto& info) { return info.param.name; });

struct BadCase {
  std::string name;
  std::string text;
  std::string error;  // a part of the error text
};

class SettingsParseFails : public ::testing::TestWithParam<BadCase> {};

// Each failure must name its cause and also say where in the text it happened.
TEST_P(SettingsParseFails, WithLineAndColumn) {
  auto s = Settings::parse(GetParam().text);
  ASSERT_FALSE(s);
  const std::string e = s.error().to_string();
  EXPECT_NE(e.find(GetParam().error), std::string::npos) << e;
  EXPECT_NE(e.find(" at line "), std::string::npos) << e;
  EXPECT_NE(e.find(" column "), std::string::npos) << e;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsParseFails,
    ::testing::Values(BadCase{"MatchScreenText", R"({"matchScreen":"yes"})", "invalid type"},
                      BadCase{"MatchScreenNumber", R"({"matchScreen":1})", "invalid type"},
                      BadCase{"DuplicateKey", "{\"matchScreen\":true,\n\"matchScreen\":false}",
                              "duplicate field `matchScreen` at line 2"},
                      BadCase{"DuplicateViewers", R"({"viewers":{},"viewers":{}})", "duplicate field `viewers`"},
                      BadCase{"Trailing", R"({} x)", "trailing characters"},
                      BadCase{"TwoValues", R"({}{})", "trailing characters"},
                      BadCase{"ArrayTooLong", "[null,null,null,null,null]", "trailing characters"},
                      BadCase{"Number", "5", "invalid type"}, BadCase{"Text", R"("settings")", "invalid type"},
                      BadCase{"Empty", "", "EOF"}, BadCase{"Truncated", R"({"viewers":{"a":)", "EOF"},
                      BadCase{"BareWord", "{matchScreen:true}", "key must be a string"},
                      BadCase{"TwoMarks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", "expected value"}),
    [](const auto& info) { return info.param.name; });

// ---- one host ----------------------------------------------------------------

TEST(SettingsViewer, UnknownHostInheritsTheTopLevelValues) {
  Settings s;
  s.overlay_position = OverlayPosition::TopRight;
  s.match_screen = true;
  const Viewer v = s.viewer("new-host");
  // The top right corner becomes coordinates: x is 1.0 at the right edge and y is 0.0 at the top.
  EXPECT_TRUE(same_json(*v.find("overlayX"), json("1.0")));
  EXPECT_TRUE(same_json(*v.find("overlayY"), json("0.0")));
  EXPECT_TRUE(same_json(*v.find("matchScreen"), json("true")));
  // A host without an entry still gets the full set of values, the same 34 that a saved host has
  // in the file.
  EXPECT_EQ(v.entries().size(), 34u);
}

TEST(SettingsViewer, SavedHostIsParsed) {
  auto s = Settings::parse(R"({"viewers":{"h":{"fps":"60","toolbarEdge":"bottom"}}})");
  ASSERT_TRUE(s);
  const Viewer v = s->viewer("h");
  // The fps is stored as text, so it does not count as 60 and the result is 120. The toolbarEdge
  // value comes back under dockEdge.
  EXPECT_EQ(v.fps(), 120u);
  EXPECT_TRUE(same_json(*v.find("dockEdge"), json("\"bottom\"")));
}

struct StallCase {
  std::string name;
  std::optional<std::uint64_t> stored;
  bool expected;
};

class SettingsStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(SettingsStall, CountsThirtyDays) {
  Settings s;
  // With no stored time the map stays empty, which stands for a host that never stalled.
  if (GetParam().stored) s.h265_stalled_at["h"] = *GetParam().stored;
  EXPECT_EQ(s.h265_stall("h", kNow), GetParam().expected);
}

// A stall counts while its age is below 30 days. An age of exactly 30 * kDay is over, and one
// millisecond less still counts. A time after `now` does not count; subtracting it unsigned would
// wrap round to a huge age.
INSTANTIATE_TEST_SUITE_P(Table, SettingsStall,
                         ::testing::Values(StallCase{"None", std::nullopt, false},
                                           StallCase{"TwentyNineDaysAgo", kNow - 29 * kDay, true},
                                           StallCase{"ExactlyThirtyDaysAgo", kNow - 30 * kDay, false},
                                           StallCase{"JustUnderThirtyDays", kNow - 30 * kDay + 1, true},
                                           StallCase{"Now", kNow, true},
                                           StallCase{"InTheFuture", kNow + 1, false}),
                         [](const auto& info) { return info.param.name; });

TEST(SettingsStall, TheClockVersionUsesNow) {
  Settings s;
  // Taken one second back, because a time ahead of the clock would not count as a stall.
  s.h265_stalled_at["h"] = settings::unix_ms() - 1000;
  EXPECT_TRUE(s.h265_stall("h"));
  EXPECT_FALSE(s.h265_stall("other"));
  EXPECT_EQ(s.h265_stalled_at_of("h"), s.h265_stalled_at["h"]);
}

// ---- the written text --------------------------------------------------------

TEST(SettingsText, EmptyMapsAreLeftOut) {
  Settings s;
  // The two plain values are written even at their defaults, and the text has no line end after
  // the closing brace.
  EXPECT_EQ(s.text(), "{\n  \"matchScreen\": false,\n  \"overlayPosition\": \"bottomLeft\"\n}");
}

TEST(SettingsText, LaysOutHostsSortedWithFloatsKeepingAFraction) {
  Settings s;
  s.match_screen = true;
  s.overlay_position = OverlayPosition::TopRight;
  // Host "b" goes in before "a", and volume before fps, so the sorted output below cannot come
  // from insertion order. The volume must stay 1.0, not shrink to 1.
  s.viewers["b"] = json(R"({"volume":1.0,"fps":60})");
  s.viewers["a"] = JsonValue::object();
  s.h265_stalled_at["b"] = 5;
  EXPECT_EQ(s.text(),
            "{\n"
            "  \"matchScreen\": true,\n"
            "  \"overlayPosition\": \"topRight\",\n"
            "  \"viewers\": {\n"
            "    \"a\": {},\n"
            "    \"b\": {\n"
            "      \"fps\": 60,\n"
            "      \"volume\": 1.0\n"
            "    }\n"
            "  },\n"
            "  \"h265StalledAt\": {\n"
            "    \"b\": 5\n"
            "  }\n"
            "}");
  // Writing, parsing and writing again must give the same text, so repeated saves do not drift.
  auto back = Settings::parse(s.text());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text(), s.text());
}

TEST(SettingsText, AViewerRoundTripsThroughTheFile) {
  Settings s;
  // Mixes familiar keys with the unknown key "later"; the viewer read back must equal the one that
  // was put in.
  const Viewer v = Viewer::parse(json(R"({"fps":60,"mouseSpeed":2,"later":"x","monitor":3})"));
  s.viewers["h"] = v.to_value();
  auto back = Settings::parse(s.text());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->viewer("h") == v);
}

// ---- files -------------------------------------------------------------------

struct SettingsFile : ::testing::Test {
  // Members are initialised in this order, and the two paths are built from the folder above them.
  // `folder` is not created here, so a test that writes a file before saving must create it first.
  TempFolder tmp;
  std::string folder = tmp.path("Quillstone");
  std::string path = folder + "/client.json";

  // Saves with the fixed time by default. The JSON goes through Viewer::parse, which fills in the
  // full set of values, so even "{}" is stored as a complete viewer.
  Result<void> save(std::string_view host, std::string_view viewer_json, std::optional<std::uint64_t> stall = {},
                    std::uint64_t now = kNow) {
    return settings::save_viewer_to(path, host, Viewer::parse(json(viewer_json)), stall, now);
  }
  // Uses read and not load_from, because load_from would hide a broken file behind the defaults.
  Settings current() {
    auto s = Settings::read(path);
    EXPECT_TRUE(s) << s.error().to_string();
    return s ? *s : Settings{};
  }
};

TEST_F(SettingsFile, MissingFileGivesTheDefaults) {
  // The folder is missing as well as the file, and that is no error for load_from.
  EXPECT_EQ(Settings::load_from(path), Settings{});
  EXPECT_EQ(Settings::load_from(path).overlay_position, OverlayPosition::BottomLeft);
}

TEST_F(SettingsFile, CompanionNames) {
  EXPECT_EQ(settings::lock_path(path), folder + "/client.json.lock");
  EXPECT_EQ(settings::temporary_path(path), folder + "/client.json.tmp");
  // The names are built from the file name with a .json ending, which is added where it is
  // lacking. The dot in the folder name "/a.b" must not be taken for an extension.
  EXPECT_EQ(settings::lock_path("/a.b/settings"), "/a.b/settings.json.lock");
}

TEST_F(SettingsFile, UnreadableTextIsLoggedAndGivesTheDefaults) {
  (void)test::log_lines();
  std::filesystem::create_directories(folder);
  // The viewers part is well formed, but the bad matchScreen discards the whole file, so the
  // result is the plain defaults.
  write_file(path, R"({"matchScreen":"yes","viewers":{"a":{}}})");
  EXPECT_EQ(Settings::load_from(path), Settings{});
  EXPECT_TRUE(test::logged("ignoring unreadable settings " + path + ": invalid type"));
}

TEST_F(SettingsFile, AFifoOrADeviceIsRefusedWithoutWaiting) {
  std::filesystem::create_directories(folder);
  // A FIFO with no writer would block an ordinary open for reading, so the check for a regular
  // file must not wait.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto s = Settings::read(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "not a regular file");
  EXPECT_EQ(Settings::load_from(path), Settings{});

  // This device never reaches an end, so reading it until the end would not finish.
  auto zero = Settings::read("/dev/zero");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "not a regular file");
}

TEST_F(SettingsFile, AnOversizedFileIsRefused) {
  std::filesystem::create_directories(folder);
  write_file(path, "{}");
  // 17 MiB lies above the size that read accepts. The file would be refused for its size before
  // its contents matter.
  std::filesystem::resize_file(path, 17u << 20);  // sparse: nothing is written
  auto s = Settings::read(path);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().to_string().find("larger than"), std::string::npos) << s.error().to_string();
}

TEST_F(SettingsFile, SaveWritesAPrivateFileAndLeavesNoTemporary) {
  // The top-level values are taken from the saved viewer: matchScreen is copied, and x 0.7 with y
  // 0.2 lies nearest the top right corner.
  ASSERT_TRUE(save("h", R"({"matchScreen":true,"overlayX":0.7,"overlayY":0.2})", kNow - kDay));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(settings::temporary_path(path)));
  // The lock file stays behind after a save, unlike the temporary file.
  EXPECT_TRUE(std::filesystem::exists(settings::lock_path(path)));
  const Settings s = current();
  EXPECT_TRUE(s.match_screen);
  EXPECT_EQ(s.overlay_position, OverlayPosition::TopRight);
  EXPECT_EQ(s.h265_stalled_at_of("h"), kNow - kDay);
  EXPECT_EQ(s.viewers.at("h").size(), 34u);
  EXPECT_EQ(read_file(path).back(), '}');
}

TEST_F(SettingsFile, AnEmptyViewerGivesFalseAndTopLeft) {
  // A default Viewer has no entries at all, unlike one parsed from "{}". It gives TopLeft, where a
  // missing file gives BottomLeft, and is stored as an empty object.
  ASSERT_TRUE(settings::save_viewer_to(path, "h", Viewer(), std::nullopt, kNow));
  const Settings s = current();
  EXPECT_FALSE(s.match_screen);
  EXPECT_EQ(s.overlay_position, OverlayPosition::TopLeft);
  ASSERT_EQ(s.viewers.count("h"), 1u);
  EXPECT_TRUE(s.viewers.at("h").empty());
}

TEST_F(SettingsFile, SavingOneHostKeepsTheOthers) {
  ASSERT_TRUE(save("B", R"({"fps":30})", kNow - kDay));
  // Saving A passes no stall time, which may clear A's own entry but must leave B's alone.
  ASSERT_TRUE(save("A", R"({"fps":60})"));
  const Settings s = current();
  ASSERT_EQ(s.viewers.size(), 2u);
  EXPECT_EQ(Viewer::parse(s.viewers.at("B")).fps(), 30u);
  EXPECT_EQ(Viewer::parse(s.viewers.at("A")).fps(), 60u);
  EXPECT_EQ(s.h265_stalled_at_of("B"), kNow - kDay);
}

TEST_F(SettingsFile, StallTimesAreReplacedRemovedAndPruned) {
  // Each save sets the stall time of its host from the argument, and the steps below build on the
  // file left by the one before.
  ASSERT_TRUE(save("h", "{}", kNow - kDay));
  EXPECT_TRUE(current().h265_stalled_at.count("h"));
  // No stall time removes the entry.
  ASSERT_TRUE(save("h", "{}"));
  EXPECT_FALSE(current().h265_stalled_at.count("h"));
  // A time in the future is not kept.
  ASSERT_TRUE(save("h", "{}", kNow + 1));
  EXPECT_FALSE(current().h265_stalled_at.count("h"));
  // A time read from the file that is 30 days old goes with the next save.
  std::filesystem::create_directories(folder);
  write_file(path, R"({"h265StalledAt":{"old":1,"recent":)" + std::to_string(kNow - kDay) + "}}");
  // Reading keeps both times, even the one from 1 ms after the epoch; old times are removed only
  // when a save writes the file.
  EXPECT_EQ(current().h265_stalled_at.size(), 2u);
  ASSERT_TRUE(save("h", "{}"));
  const Settings s = current();
  EXPECT_FALSE(s.h265_stalled_at.count("old"));
  EXPECT_TRUE(s.h265_stalled_at.count("recent"));
}

TEST_F(SettingsFile, WithNoHostMapsTheFileHoldsTheTwoValues) {
  std::filesystem::create_directories(folder);
  // Empty forms of both maps, one of them an array, read as no entries, so neither key appears in
  // the written text.
  write_file(path, R"({"viewers":[],"h265StalledAt":{}})");
  const Settings s = Settings::load_from(path);
  EXPECT_EQ(s.text(), "{\n  \"matchScreen\": false,\n  \"overlayPosition\": \"bottomLeft\"\n}");
}

TEST_F(SettingsFile, ALinkAtTheTemporaryNameIsReplacedNotFollowed) {
  std::filesystem::create_directories(folder);
  const std::string victim = tmp.path("victim");
  write_file(victim, "keep");
  // Writing through this link would overwrite the victim. The save has to remove the link and
  // create a new file under that name.
  std::filesystem::create_symlink(victim, settings::temporary_path(path));
  ASSERT_TRUE(save("h", "{}"));
  EXPECT_EQ(read_file(victim), "keep");
  // Had the link itself been renamed into place, client.json would now be a link.
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(current().viewers.count("h"), 1u);
}

TEST_F(SettingsFile, ALinkAtTheLockIsNotFollowed) {
  std::filesystem::create_directories(folder);
  const std::string victim = tmp.path("victim");
  write_file(victim, "keep");
  // Unlike a link at the temporary name, one at the lock name is not replaced: the save fails
  // before it writes any settings.
  std::filesystem::create_symlink(victim, settings::lock_path(path));
  auto r = save("h", "{}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("symbolic link"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SettingsFile, AFailedTemporaryWriteKeepsTheOldFile) {
  ASSERT_TRUE(save("old", R"({"fps":30})"));
  const std::string before = read_file(path);
  // A folder with contents at the temporary name cannot be replaced.
  std::filesystem::create_directories(settings::temporary_path(path) + "/inside");
  // The save fails at the temporary file, before the rename that would replace client.json, so the
  // old text stays whole.
  ASSERT_FALSE(save("new", "{}"));
  EXPECT_EQ(read_file(path), before);
}

TEST_F(SettingsFile, AFailedRenameKeepsTheOldEntry) {
  // A folder (with contents) where client.json belongs: the rename fails.
  std::filesystem::create_directories(path + "/inside");
  auto r = save("h", "{}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("could not write"), std::string::npos) << r.error().to_string();
  EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
  // The temporary file had been written by the time the rename failed, so the save must also clean
  // it up.
  EXPECT_FALSE(std::filesystem::exists(settings::temporary_path(path)));
}

// Two processes saving different hosts at the same time: the lock keeps
// every host's entry.
TEST_F(SettingsFile, ConcurrentProcessesKeepEveryHost) {
  constexpr int kSaves = 25;
  std::vector<pid_t> children;
  for (const char* prefix : {"A", "B"}) {
    // Real processes are used because the lock has to work between separate programs, not just
    // between threads.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it neither goes on to run the remaining tests nor flushes
    // output buffers copied from the parent.
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kSaves; ++i) {
        // A save reads the file, adds its host and writes everything back. Without the lock, two
        // saves could start from the same text and the later one would lose the other's host.
        // After a first failure the remaining saves are skipped.
        ok = ok && settings::save_viewer_to(path, prefix + std::to_string(i), Viewer::parse(JsonValue::object()),
                                            std::nullopt, kNow)
                       .has_value();
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    // Waits for each child by its id, so both are finished before the file is read. A zero exit
    // status means that all 25 of its saves worked.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The names A0 to A24 and B0 to B24 are all different, so 50 entries must be there.
  EXPECT_EQ(current().viewers.size(), 2u * kSaves);
}

// The program's save: the file under the home folder; failures logged.
TEST(SettingsSaveViewer, WritesUnderHomeAndLogsFailures) {
  (void)test::log_lines();
  TempFolder home;
  EnvGuard env;
  // The default path is derived from HOME, so this must be set before the path is asked for.
  env.set("HOME", home.root());
  const auto path = settings::default_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, home.root() + "/Library/Application Support/Quillstone/client.json");
  Settings::save_viewer("host", Viewer::parse(JsonValue::object()), std::nullopt);
  EXPECT_EQ(Settings::load_from(*path).viewers.count("host"), 1u);

  std::filesystem::remove(*path);
  // A folder with contents in place of the file makes the save fail, and the log is where that
  // failure is looked for.
  std::filesystem::create_directories(*path + "/inside");
  Settings::save_viewer("host", Viewer::parse(JsonValue::object()), std::nullopt);
  EXPECT_TRUE(test::logged("could not save settings to " + *path + ": "));
}

// The bound is the start of 2020 in milliseconds, so a clock that returned seconds by mistake
// would be far below it.
TEST(SettingsClock, UnixMsIsAfter2020) { EXPECT_GT(settings::unix_ms(), 1'577'836'800'000u); }

}  // namespace
}  // namespace qs::viewer
