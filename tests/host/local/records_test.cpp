/*
 * Pins how four stored records are read from JSON: the saved runtime status, encoder limits, the
 * previous state of a muted output, and the encoder preference. Small wrappers put a JsonReader
 * over a text and call one reader, so the tests see its value or its exact error text. The status
 * tests also go through a real file, where an outcome takes the place of the error message.
 */
#include "host/local/encoder_limits.h"
#include "host/local/encoder_preference.h"
#include "host/local/muted_outputs.h"
#include "host/local/runtime_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "tests/support/read_helpers.h"

namespace qs::host::local {
namespace {

using testing_records::error_of;
namespace fs = std::filesystem;

// Gives each test a folder of its own under the system temp path, with a random number in the name
// to keep parallel runs apart, and deletes it with its contents afterwards.
class StatusFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qs-status-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Each call replaces the earlier content. The temporary stream closes at the end of its
  // statement, so the text is flushed before the path is handed to a reader.
  fs::path write(const std::string& text) {
    fs::path p = dir / "runtime-status.json";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path dir;
};

using Outcome = runtime_status::ReadSaved::Outcome;

// A missing file and a path that is a directory both count as NoRecord. A file that is there but
// does not parse, even an empty one, is Unreadable.
TEST_F(StatusFile, ThreeOutcomes) {
  EXPECT_EQ(runtime_status::read_saved(dir / "missing.json").outcome, Outcome::NoRecord);
  EXPECT_EQ(runtime_status::read_saved(dir).outcome, Outcome::NoRecord);
  EXPECT_EQ(runtime_status::read_saved(write("")).outcome, Outcome::Unreadable);

  // The keys pid and reachability are not part of Saved and are skipped, while the absent removed
  // falls back to false.
  auto r = runtime_status::read_saved(write(
      R"({"deviceId":"d1","updatedAtMs":1760860800000,"viewers":1,"pid":42,"reachability":{"state":"unknown"}})"));
  ASSERT_EQ(r.outcome, Outcome::Record);
  EXPECT_EQ(r.saved, (runtime_status::Saved{"d1", false, 1760860800000, 1}));

  // Values must fit their type exactly: 1.0 is not taken as 1, and 4294967296 is one past the u32
  // range. A null is not the same as an absent key, and a repeated key, a fifth array element or
  // text after the value spoils the whole record.
  for (const char* bad : {R"({"viewers":-1})", R"({"viewers":1.0})", R"({"removed":null})", R"({"deviceId":null})",
                          R"({"viewers":4294967296})", "{} x", "[1]", "nul", R"({"removed":true,"removed":true})",
                          R"(["d",false,0,0,5])", "\"text\""})
    EXPECT_EQ(runtime_status::read_saved(write(bad)).outcome, Outcome::Unreadable) << bad;
}

// Every field has a default, so a short array fills fields from the front: ["d",true] leaves the
// time and the viewer count at 0.
TEST(Saved, DefaultsAndArrayForm) {
  EXPECT_EQ(*runtime_status::parse_saved("{}"), runtime_status::Saved{});
  EXPECT_EQ(*runtime_status::parse_saved("[]"), runtime_status::Saved{});
  EXPECT_EQ(*runtime_status::parse_saved(R"(["d",true])"), (runtime_status::Saved{"d", true, 0, 0}));
  EXPECT_EQ(*runtime_status::parse_saved(" [\"d\",true,5,4294967295]\n"),
            (runtime_status::Saved{"d", true, 5, 4294967295u}));
  EXPECT_EQ(error_of(runtime_status::parse_saved(R"(["d",false,0,0,5])")), "trailing characters");
  EXPECT_EQ(error_of(runtime_status::parse_saved(R"({"deviceId":null})")), "invalid type: null, expected a string");
  EXPECT_EQ(error_of(runtime_status::parse_saved(R"({"viewers":1.0})")),
            "invalid type: floating point `1.0`, expected u32");
}

// The wrapper adds no check for text after the list; the "trailing characters" row below comes
// from an inner array with a fifth element.
Result<std::vector<Limit>> limits(std::string_view json) {
  protocol::JsonReader reader(json);
  return read_limits(reader);
}

TEST(Limits, ListReadings) {
  // Object keys may come in any order, and recorded becomes 0 when left out. The array form runs
  // hevc, fps, pixels, recorded, and there too the fourth may be missing.
  auto one = limits(R"([{"hevc":true,"fps":60,"pixels":2073600}])");
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->at(0), (Limit{true, 60, 2073600, 0}));
  auto arr = limits("[[false,30,921600],[true,60,1,1700000000]]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (std::vector<Limit>{{false, 30, 921600, 0}, {true, 60, 1, 1700000000}}));
  EXPECT_TRUE(limits("[]")->empty());

  struct Case {
    const char* json;
    const char* error;
  };
  // An inner array needs three or four elements: two are reported by length, five as trailing
  // characters. A value of the wrong kind gives "invalid type", while an integer outside the range
  // gives "invalid value".
  const Case failures[] = {
      {R"([{"fps":60,"pixels":2073600}])", "missing field `hevc`"},
      {R"([{"hevc":true,"pixels":1}])", "missing field `fps`"},
      {R"([{"hevc":true,"fps":1}])", "missing field `pixels`"},
      {R"({"hevc":true})", "invalid type: map, expected a sequence"},
      {"[[false,30]]", "invalid length 2, expected struct Limit with 4 elements"},
      {"[[false,30,1,2,3]]", "trailing characters"},
      {"[7]", "invalid type: integer `7`, expected struct Limit"},
      {R"([{"hevc":1,"fps":1,"pixels":1}])", "invalid type: integer `1`, expected a boolean"},
      {R"([{"hevc":true,"fps":4294967296,"pixels":1}])", "invalid value: integer `4294967296`, expected u32"},
      {R"([{"hevc":true,"fps":1,"pixels":1,"recorded":-1}])", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : failures) EXPECT_EQ(error_of(limits(c.json)), c.error) << c.json;
}

Result<PreviousState> previous(std::string_view json) {
  protocol::JsonReader reader(json);
  return read_previous_state(reader);
}

// Index 0 of the variant is the Mute flag and index 1 the channel list of Volume. A volume may be
// written as an integer or with an exponent, so 1 reads as 1.0 and 2.5e-1 as 0.25.
TEST(PreviousState, Readings) {
  auto volume = previous(R"({"Volume":[[1,0.5],[2,1]]})");
  ASSERT_TRUE(volume) << volume.error().to_string();
  EXPECT_EQ(std::get<1>(*volume), (std::vector<ChannelVolume>{{1, 0.5f}, {2, 1.0f}}));
  EXPECT_TRUE(std::get<1>(*previous(R"({"Volume":[]})")).empty());
  EXPECT_EQ(std::get<0>(*previous(R"({"Mute":true})")), true);
  EXPECT_EQ(std::get<0>(*previous(R"({"Mute":false})")), false);
  EXPECT_FLOAT_EQ(std::get<1>(*previous(R"({"Volume":[[0,2.5e-1]]})")).at(0).second, 0.25f);

  struct Case {
    const char* json;
    const char* error;
  };
  // The object holds exactly one variant, so a comma after the first value is an error. A bare
  // string is checked by name first: "Other" is unknown, while "Mute" is known but lacks its
  // value.
  const Case failures[] = {
      {R"({"Mute":true,"Volume":[]})", "expected value"},
      {R"({"mute":true})", "unknown variant `mute`, expected `Mute` or `Volume`"},
      {R"("Mute")", "invalid type: unit variant, expected newtype variant"},
      {R"("Other")", "unknown variant `Other`, expected `Mute` or `Volume`"},
      {R"({"Mute":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"Volume":[[1]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"Volume":[[1,0.5,3]]})", "trailing characters"},
      {R"({"Volume":[7]})", "invalid type: integer `7`, expected a tuple of size 2"},
      {R"({"Volume":[[-1,0.5]]})", "invalid value: integer `-1`, expected u32"},
      {R"({"Mute":true)", "EOF while parsing an object"},
      {"7", "expected value"},
  };
  for (const auto& c : failures) EXPECT_EQ(error_of(previous(c.json)), c.error) << c.json;
}

Result<EncoderPreference> preference(std::string_view json) {
  protocol::JsonReader reader(json);
  return read_encoder_preference(reader);
}

// A preference is read from a bare string or from an object with one key whose value is null.
// Names match by exact case, so "Hardware" is refused.
TEST(EncoderPreference, ReadAndWrite) {
  EXPECT_EQ(*preference(R"("hardware")"), EncoderPreference::Hardware);
  EXPECT_EQ(*preference(R"("auto")"), EncoderPreference::Auto);
  EXPECT_EQ(*preference(R"({"auto":null})"), EncoderPreference::Auto);
  EXPECT_EQ(*preference(R"({"software": null})"), EncoderPreference::Software);
  EXPECT_EQ(error_of(preference(R"("Hardware")")),
            "unknown variant `Hardware`, expected one of `auto`, `hardware`, `software`");
  EXPECT_EQ(error_of(preference(R"({"auto":1})")), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(error_of(preference("7")), "expected value");
  // Both written forms must agree with to_text, so a name changed in one of them alone fails here.
  for (auto p : {EncoderPreference::Auto, EncoderPreference::Hardware, EncoderPreference::Software}) {
    EXPECT_EQ(to_value(p), protocol::JsonValue(std::string(to_text(p))));
    EXPECT_EQ(protocol::to_compact(p), "\"" + std::string(to_text(p)) + "\"");
  }
  EXPECT_EQ(to_text(EncoderPreference::Software), "software");
}

}  // namespace
}  // namespace qs::host::local
