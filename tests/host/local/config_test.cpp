/*
 * Checks where the host's settings live, how they are read, upgraded and saved, and how bad input
 * is reported. The fixtures point an environment variable at a temporary folder, so loads and
 * saves work on real files. Loading can also write: a file whose settings revision is below 4 is
 * upgraded and stored again, which is why tests compare the file's text as well as the loaded
 * values. A missing file gives the defaults without creating anything, and a file that fails to
 * parse stays as it was.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "host/local/config.h"
#include "base/files.h"
#include "host/local/runtime_status.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_folder.h"
#include "tests/support/case_name.h"
#include "tests/support/unprivileged.h"

namespace qs::host::local {
namespace {

class ConfigFile : public ::testing::Test {
 protected:
  // The folder is made up front because most tests write the file directly, before any save could
  // create it.
  ConfigFile() {
    env.set("QUILLSTONE_CONFIG_DIR", dir.path("cfg"));
    ::mkdir(dir.path("cfg").c_str(), 0700);
  }
  std::string file() const { return dir.path("cfg/config.json"); }
  TempFolder dir;
  EnvGuard env;
};

TEST_F(ConfigFile, Paths) {
  EXPECT_EQ(config::path().value(), dir.path("cfg/config.json"));
  EXPECT_EQ(config::folder().value(), dir.path("cfg"));
  EXPECT_EQ(config::log_path().value(), dir.path("cfg/host.log"));
  EXPECT_EQ(runtime_status::path().value(), dir.path("cfg/runtime-status.json"));
  // An empty value is the working folder.
  env.set("QUILLSTONE_CONFIG_DIR", "");
  // An empty folder joins to a bare file name, not to "/config.json", which would be the root
  // folder.
  EXPECT_EQ(config::path().value(), "config.json");
  EXPECT_EQ(config::folder().value(), "");
  // Without the variable: the per-user folder under $HOME, or the user database.
  env.unset("QUILLSTONE_CONFIG_DIR");
  env.set("HOME", "/home/someone");
  EXPECT_EQ(config::path().value(),
            "/home/someone/Library/Application Support/com.quillstone.quillstone-host/config.json");
  EXPECT_EQ(config::log_path().value(),
            "/home/someone/Library/Application Support/com.quillstone.quillstone-host/host.log");
  // An empty HOME counts as missing, unlike the empty variable above, so the folder comes from the
  // user database and is not empty.
  env.set("HOME", "");
  ASSERT_TRUE(program::home_folder());
  EXPECT_FALSE(program::home_folder()->empty());
  env.unset("HOME");
  EXPECT_TRUE(program::home_folder());
}

TEST_F(ConfigFile, MissingFileGivesDefaultsAndWritesNothing) {
  const Config c = Config::load().value();
  EXPECT_EQ(c, Config::defaults());
  EXPECT_EQ(c.api_base, "https://api.quillstone.app");
  EXPECT_EQ(c.settings_revision, 4u);
  // The mode 0 stands for a file that does not exist.
  EXPECT_EQ(mode_of(file()), 0u);
}

// One file text with the values expected after loading it, and whether the load must have replaced
// the file.
struct MigrationCase {
  std::string text;
  std::uint32_t max_fps;
  std::uint32_t max_bitrate;
  bool rewritten;
};

std::string describe(const MigrationCase& m) {
  return m.text + (m.rewritten ? " rewritten" : " kept");
}
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the struct.
void PrintTo(const MigrationCase& m, std::ostream* os) { *os << describe(m); }

class Migration : public ConfigFile, public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(Migration, Table) {
  const auto& m = GetParam();
  write_file(file(), m.text);
  // This load does the upgrade; everything below looks at its traces.
  const Config c = Config::load().value();
  EXPECT_EQ(c.max_fps, m.max_fps);
  EXPECT_EQ(c.max_bitrate_kbps, m.max_bitrate);
  // For a file that is kept, this compares two loads with each other, so a revision of 9 just has
  // to stay the same.
  EXPECT_EQ(c.settings_revision, m.rewritten ? 4u : Config::load()->settings_revision);
  if (m.rewritten) {
    // The stored text is the full form of the values returned, so a later load finds revision 4
    // and has nothing left to upgrade.
    EXPECT_EQ(read_file(file()), config::to_text(c));
    // The file can hold the pairing's token, so only its owner may read it.
    EXPECT_EQ(mode_of(file()), 0600u);
  } else {
    EXPECT_EQ(read_file(file()), m.text);
  }
}

// Below revision 2, or with none given, a frame rate of exactly 60 becomes 240, while 61 stays. At
// revision 2 the 60 is kept, yet the file is still rewritten because 2 is below 4. Below revision
// 4 a bitrate of 20000 becomes 100000 and 150000 stays. Revisions 4 and 9 change nothing, so a
// file with a higher number is left alone.
INSTANTIATE_TEST_SUITE_P(
    Config, Migration,
    ::testing::Values(MigrationCase{"{\"maxFps\": 60}", 240, 100000, true},
                      MigrationCase{"{\"maxFps\": 60, \"settingsRevision\": 1}", 240, 100000, true},
                      MigrationCase{"{\"maxFps\": 60, \"settingsRevision\": 2}", 60, 100000, true},
                      MigrationCase{"{\"maxFps\": 61, \"settingsRevision\": 0}", 61, 100000, true},
                      MigrationCase{"{\"maxBitrateKbps\": 20000, \"settingsRevision\": 3}", 240, 100000, true},
                      MigrationCase{"{\"maxBitrateKbps\": 150000, \"settingsRevision\": 3}", 240, 150000, true},
                      MigrationCase{"{\"maxFps\": 60, \"maxBitrateKbps\": 20000, \"settingsRevision\": 4}", 60,
                                    20000, false},
                      MigrationCase{"{\"maxFps\": 60, \"settingsRevision\": 9}", 60, 100000, false}),
    test::DescribedName());

TEST_F(ConfigFile, OnlyMaxFpsLoadsWithDefaultsAndAllKeysAreWritten) {
  write_file(file(), "{\"maxFps\": 60}");
  const Config c = Config::load().value();
  EXPECT_EQ(c.api_base, "https://api.quillstone.app");
  EXPECT_FALSE(c.pairing);
  EXPECT_FALSE(c.link_confirmation_pending);
  EXPECT_EQ(c.encoder, EncoderPreference::Auto);
  EXPECT_TRUE(c.match_display);
  // The input names no revision, so its 60 is upgraded to 240 as well. The comparison is exact:
  // key order, two-space indent, an explicit null for the pairing and no newline at the end.
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"apiBase\": \"https://api.quillstone.app\",\n"
            "  \"pairing\": null,\n"
            "  \"linkConfirmationPending\": false,\n"
            "  \"maxFps\": 240,\n"
            "  \"maxBitrateKbps\": 100000,\n"
            "  \"encoder\": \"auto\",\n"
            "  \"matchDisplay\": true,\n"
            "  \"settingsRevision\": 4\n"
            "}");
}

TEST_F(ConfigFile, SavedFormWithPairing) {
  Config c = Config::defaults();
  // The quotes have to come back escaped, while the accented letter in the device name is written
  // as plain UTF-8.
  c.api_base = "http://127.0.0.1:8/\"x\"";
  c.pairing = Pairing{"d1", "Studio \u00e9", "tok", "chan", RealtimeConfig{"https://rt", "key"}};
  c.encoder = EncoderPreference::Software;
  ASSERT_TRUE(Config::save(c));
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"apiBase\": \"http://127.0.0.1:8/\\\"x\\\"\",\n"
            "  \"pairing\": {\n"
            "    \"deviceId\": \"d1\",\n"
            "    \"deviceName\": \"Studio \u00e9\",\n"
            "    \"agentToken\": \"tok\",\n"
            "    \"signalingChannel\": \"chan\",\n"
            "    \"realtime\": {\n"
            "      \"url\": \"https://rt\",\n"
            "      \"anonKey\": \"key\"\n"
            "    }\n"
            "  },\n"
            "  \"linkConfirmationPending\": false,\n"
            "  \"maxFps\": 240,\n"
            "  \"maxBitrateKbps\": 100000,\n"
            "  \"encoder\": \"software\",\n"
            "  \"matchDisplay\": true,\n"
            "  \"settingsRevision\": 4\n"
            "}");
  EXPECT_EQ(Config::load().value(), c);
  c.pairing->realtime.reset();
  ASSERT_TRUE(Config::save(c));
  // Missing realtime settings are written as null and not left out.
  EXPECT_NE(read_file(file()).find("    \"realtime\": null\n  },\n"), std::string::npos);
  EXPECT_EQ(Config::load().value(), c);
}

TEST_F(ConfigFile, LoadsPairingWithoutRealtimeAndNulls) {
  // Revision 4 keeps the load from rewriting the file. The unknown key is skipped together with
  // its nested value.
  write_file(file(),
             "{\"pairing\": {\"deviceId\": \"d\", \"deviceName\": \"n\", \"agentToken\": \"t\", "
             "\"signalingChannel\": \"c\"}, \"settingsRevision\": 4, \"unknown\": [1, {\"x\": 2}]}");
  Config c = Config::load().value();
  ASSERT_TRUE(c.pairing);
  EXPECT_FALSE(c.pairing->realtime);
  // A pairing alone is not enough for signaling; it takes the realtime settings too, as the array
  // form below shows.
  EXPECT_FALSE(c.signaling_configured());
  // The array forms, the realtime settings null or given.
  write_file(file(), "{\"pairing\": [\"d\", \"n\", \"t\", \"c\", null], \"settingsRevision\": 4}");
  c = Config::load().value();
  // Array elements are matched by position, in the order in which the keys are saved.
  EXPECT_EQ(c.pairing, (Pairing{"d", "n", "t", "c", std::nullopt}));
  write_file(file(), "{\"pairing\": [\"d\", \"n\", \"t\", \"c\", [\"u\", \"k\"]], \"settingsRevision\": 4}");
  c = Config::load().value();
  EXPECT_EQ(c.pairing, (Pairing{"d", "n", "t", "c", RealtimeConfig{"u", "k"}}));
  EXPECT_TRUE(c.signaling_configured());
  // A null pairing means the same as none. The API base has no such form: null is refused there,
  // and an empty string is kept as given.
  write_file(file(), "{\"pairing\": null, \"settingsRevision\": 4, \"apiBase\": \"\"}");
  c = Config::load().value();
  EXPECT_FALSE(c.pairing);
  EXPECT_EQ(c.api_base, "");  // given, even if empty
  // The spelling is exact: "Auto" with a capital is among the refused cases below.
  for (const char* word : {"auto", "hardware", "software"}) {
    write_file(file(), std::string("{\"encoder\": \"") + word + "\", \"settingsRevision\": 4}");
    EXPECT_TRUE(Config::load()) << word;
  }
}

struct BadCase {
  std::string text;
  std::string cause_prefix;  // the reader's message
};

// An empty text would leave the case without a description, so it gets a word of its own.
std::string describe(const BadCase& b) { return b.text.empty() ? std::string("empty") : b.text; }
void PrintTo(const BadCase& b, std::ostream* os) { *os << describe(b); }

class BadConfig : public ConfigFile, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadConfig, FailsWithTheReadersCause) {
  write_file(file(), GetParam().text);
  auto r = Config::load();
  ASSERT_FALSE(r) << GetParam().text;
  EXPECT_EQ(r.error().text(), "config at " + file() + " is not valid JSON");
  // The outer text names the file and the single cause holds the reader's detail. Only the start
  // of the cause is compared, so a case can leave out the position that follows.
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_EQ(r.error().causes()[0].substr(0, GetParam().cause_prefix.size()), GetParam().cause_prefix)
      << r.error().causes()[0];
  EXPECT_EQ(read_file(file()), GetParam().text);  // nothing rewritten
}

// A repeated key is an error, so neither value silently wins. 4294967296 is 2^32, one more than a
// u32 can hold. In the four-element pairing, column 32 is the closing bracket, where the reader
// learns that the fifth element is absent. For "[true]" the complaint is about the boolean and not
// the array, because the whole config may be given as an array too.
INSTANTIATE_TEST_SUITE_P(
    Config, BadConfig,
    ::testing::Values(
        BadCase{"", "EOF while parsing a value"},
        BadCase{"?", "expected value"},
        BadCase{"nope", "expected ident"},
        BadCase{"{\"maxFps\": 1, \"maxFps\": 2}", "duplicate field `maxFps`"},
        BadCase{"{\"maxFps\": \"60\"}", "invalid type: string \"\u2026\", expected u32"},
        // A text value never reaches the failure: it could be the token.
        BadCase{"{\"pairing\": \"secret-token\"}", "invalid type: string \"\u2026\", expected"},
        BadCase{"{\"maxFps\": \"a\\\"b\"}", "invalid type: string \"\u2026\", expected u32 at line 1"},
        BadCase{"{\"maxFps\": -1}", "invalid value: integer `-1`"},
        BadCase{"{\"maxFps\": 4294967296}", "invalid value: integer `4294967296`"},
        BadCase{"{\"encoder\": \"Auto\"}", "unknown variant `Auto`"},
        BadCase{"{\"apiBase\": null}", "invalid type: null"},
        BadCase{"{\"pairing\": {\"deviceId\": \"d\", \"deviceName\": \"n\", \"signalingChannel\": \"c\"}}",
                "missing field `agentToken`"},
        BadCase{"{\"pairing\": {\"deviceId\": \"d\", \"deviceName\": \"n\", \"agentToken\": \"t\", "
                "\"signalingChannel\": \"c\", \"realtime\": {\"url\": \"u\"}}}",
                "missing field `anonKey`"},
        // The array form of a pairing holds all five elements.
        BadCase{"{\"pairing\": [\"d\", \"n\", \"t\", \"c\"]}",
                "invalid length 4, expected struct Pairing with 5 elements at line 1 column 32"},
        BadCase{"{\"pairing\": [\"d\", \"n\", \"t\", \"c\", [\"u\"]]}",
                "invalid length 1, expected struct RealtimeConfig with 2 elements"},
        BadCase{"{} x", "trailing characters"},
        BadCase{"[true]", "invalid type: boolean `true`"}),
    test::DescribedName());

TEST_F(ConfigFile, UnreadableAndMissingFolder) {
  // A folder in the file's place cannot be read by anyone, whereas taking away read permission
  // would not stop root.
  ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
  auto r = Config::load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "could not read " + file() + ": Is a directory");
}

TEST_F(ConfigFile, SaveFailureIsReturned) {
  write_file(dir.path("blocker"), "x");
  // A plain file stands where the parent folder should be, so creating the folder fails for every
  // user, root included.
  env.set("QUILLSTONE_CONFIG_DIR", dir.path("blocker/cfg"));
  auto r = Config::save(Config::defaults());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not create " + dir.path("blocker/cfg"));
  // A migration whose store fails still gives the migrated values.
}

TEST_F(ConfigFile, MigrationStoreFailureIsIgnored) {
  write_file(file(), "{\"maxFps\": 60}");
  // Without write permission on the folder no new file can be made in it, while the config can
  // still be read.
  ASSERT_EQ(::chmod(dir.path("cfg").c_str(), 0500), 0);
  // Root ignores permission bits, so the load has to run as an ordinary user. The body reports
  // through its string, where empty means success.
  const auto failure = test::unprivileged(dir.root(), [&]() -> std::string {
    auto c = Config::load();
    if (!c) return "the load failed: " + c.error().to_string();
    if (c->max_fps != 240u) return "the migrated frame rate is " + std::to_string(c->max_fps);
    return "";
  });
  if (!failure) GTEST_SKIP() << "could not run as an ordinary user";
  EXPECT_EQ(*failure, "");
  // The old text shows that the store really failed; without this check the test would also pass
  // if the write had worked.
  EXPECT_EQ(read_file(file()), "{\"maxFps\": 60}");
}

}  // namespace
}  // namespace qs::host::local
