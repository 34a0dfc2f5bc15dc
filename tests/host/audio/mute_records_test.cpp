/*
 * Pins how mute records, which hold what an output looked like before it was silenced, are parsed
 * from JSON, written as text and kept on disk. A table of texts goes through the parser and is
 * judged by acceptance and record count, and one test fixes the exact output and reads it back.
 * The file tests work in a directory of their own. The parser reports damaged text as an error,
 * while loading a file turns the same damage into an empty set.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "host/audio/mute_records.h"
#include "tests/support/case_name.h"

namespace qs::host::audio {
namespace {

namespace fs = std::filesystem;

struct ReadCase {
  std::string name;
  std::string text;
  bool ok;
  // Compared only when the text is accepted, so rejected rows leave it at zero.
  std::size_t count = 0;
};
std::string describe(const ReadCase& c) { return c.name; }

class RecordsReader : public testing::TestWithParam<ReadCase> {};

TEST_P(RecordsReader, Reads) {
  const auto& c = GetParam();
  auto r = parse_records(c.text);
  ASSERT_EQ(r.has_value(), c.ok) << (r ? std::string("read") : r.error().to_string());
  if (r) {
    EXPECT_EQ(r->size(), c.count);
  }
}

// The array form gives the two fields by position, before and then away_since. Leaving out
// away_since is accepted but leaving out before is not, and a repeated key rejects the whole text
// instead of letting one value win.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordsReader,
    testing::Values(
        ReadCase{"object form", R"({"a":{"before":{"Mute":false},"away_since":null}})", true, 1},
        ReadCase{"array form", R"({"a":[{"Volume":[[1,0.5],[2,0.5]]},17]})", true, 1},
        ReadCase{"missing away_since", R"({"a":{"before":{"Mute":true}}})", true, 1},
        ReadCase{"other keys skipped", R"({"a":{"x":1,"before":{"Mute":true},"away_since":3}})", true, 1},
        ReadCase{"empty object", "{}", true, 0},
        ReadCase{"duplicate device key", R"({"a":{"before":{"Mute":true}},"a":{"before":{"Mute":false}}})", false},
        ReadCase{"duplicate field", R"({"a":{"before":{"Mute":true},"before":{"Mute":false}}})", false},
        ReadCase{"before missing", R"({"a":{"away_since":1}})", false},
        ReadCase{"negative away_since", R"({"a":{"before":{"Mute":true},"away_since":-1}})", false},
        ReadCase{"not an object", "[]", false}, ReadCase{"truncated", R"({"a":{"before":)", false}),
    test::DescribedName{});

TEST(RecordsText, CompactWithBeforeThenAwaySince) {
  Records r;
  r["spk"] = Record{PreviousState(std::vector<ChannelVolume>{{1, 0.3f}, {2, 1.0f}}), std::nullopt};
  r["hdmi"] = Record{PreviousState(false), 1700000000};
  const std::string text = records_text(r);
  // Devices come out sorted by key, so hdmi leads although spk was inserted first. 0.3f must print
  // as 0.3, without its binary tail, and still read back as an equal value below.
  EXPECT_EQ(text,
            R"({"hdmi":{"before":{"Mute":false},"away_since":1700000000},)"
            R"("spk":{"before":{"Volume":[[1,0.3],[2,1.0]]},"away_since":null}})");
  auto back = parse_records(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

class RecordsFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qs-mute-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / std::string(kRecordsFile)).string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the text is on disk before a load
  // reads it.
  void write(const std::string& text) { std::ofstream(path_) << text; }

  fs::path dir_;
  std::string path_;
};

TEST_F(RecordsFile, SavedPrivatelyThroughTheTemporaryAndRemovedWhenEmpty) {
  Records r;
  r["spk"] = Record{PreviousState(false), std::nullopt};
  ASSERT_TRUE(save_records_file(path_, r));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  EXPECT_EQ(load_records_file(path_), r);

  ASSERT_TRUE(save_records_file(path_, {}));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(save_records_file(path_, {}));  // a missing file counts as removed
}

TEST_F(RecordsFile, PlantedLinkAtTheTemporaryIsRefused) {
  const auto elsewhere = dir_ / "elsewhere";
  std::ofstream(elsewhere) << "keep";
  // The save's temporary has this same name; a save that followed the link would overwrite
  // elsewhere.
  fs::create_symlink(elsewhere, path_ + ".tmp");
  Records r;
  r["spk"] = Record{PreviousState(false), std::nullopt};
  EXPECT_FALSE(save_records_file(path_, r));
  std::ifstream in(elsewhere);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(RecordsFile, LoadDropsInvalidVolumesAndTreatsBadFilesAsEmpty) {
  // Validation is per device: 1.5 is above full volume and an empty list holds nothing to restore,
  // so loud and none go while ok and sw stay.
  write(R"({"ok":{"before":{"Volume":[[1,0.5]]}},"loud":{"before":{"Volume":[[1,1.5]]}},)"
        R"("none":{"before":{"Volume":[]}},"sw":[{"Mute":false},null]})");
  auto r = load_records_file(path_);
  EXPECT_EQ(r.size(), 2u);
  EXPECT_TRUE(r.count("ok"));
  EXPECT_TRUE(r.count("sw"));

  // Both entries agree, yet the duplicate key alone makes the whole file count as empty.
  write(R"({"a":{"before":{"Mute":true}},"a":{"before":{"Mute":true}}})");
  EXPECT_TRUE(load_records_file(path_).empty());
  write("not json");
  EXPECT_TRUE(load_records_file(path_).empty());
  fs::remove(path_);
  EXPECT_TRUE(load_records_file(path_).empty());
}

}  // namespace
}  // namespace qs::host::audio
