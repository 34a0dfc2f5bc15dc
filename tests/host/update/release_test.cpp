/*
 * Checks how release data goes from JSON text to an entry, from a manifest to the one entry for
 * macos, and from an entry's name to a download address. Decoding is tested both from a parsed
 * value and straight from a reader, with exact error texts. At the manifest level those details
 * disappear, and a bad body gives one and the same failure.
 */
#include "host/update/release.h"

#include <gtest/gtest.h>

#include "tests/support/read_helpers.h"

namespace qs::host::update {
namespace {

using testing_records::error_of;

// Joins parsing and decoding in one Result, so a case sees the first error of either step.
Result<Entry> entry_from(std::string_view json) {
  auto value = protocol::parse_value(json);
  if (!value) return fail(value.error());
  return Entry::deserialize_value(*value);
}

TEST(Entry, FromAValue) {
  auto minimal = entry_from(R"({"platform":"macos","version":"0.1.87"})");
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  // Absent optional fields become empty text or 0. The comparison covers all six, so a wrong
  // default in any of them shows up.
  EXPECT_EQ(*minimal, (Entry{"macos", "0.1.87", "", "", 0, ""}));

  // The extra key `notes` is ignored, so a manifest may carry fields the entry does not know.
  auto full = entry_from(
      R"({"platform":"macos","version":"0.1.88","name":"Q.dmg","sha256":"ab","size":123,"signature":"s","notes":"…"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (Entry{"macos", "0.1.88", "Q.dmg", "ab", 123, "s"}));

  struct Case {
    const char* json;
    const char* error;
  };
  // Just `platform` and `version` are required. An optional field that is present must still have
  // the right type: null is an error and does not count as absent.
  const Case failures[] = {
      {R"({"platform":"macos"})", "missing field `version`"},
      {R"({"version":"1"})", "missing field `platform`"},
      {R"({"platform":"macos","version":"1","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"platform":"macos","version":"1","size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"platform":"macos","version":"1","size":null})", "invalid type: null, expected u64"},
      {R"({"platform":"macos","version":"1","name":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : failures) EXPECT_EQ(error_of(entry_from(c.json)), c.error) << c.json;
}

// Reading from a reader also allows null and the array form, where elements fill the fields in
// order: three are enough here, one is not. A repeated key is an error and does not overwrite the
// first value.
TEST(Entry, WhereTheReaderStands) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {"null", ""},
      {R"({"platform":"macos","version":"1"})", ""},
      {R"(["macos","1","n"])", ""},
      {"[]", "invalid length 0, expected struct Entry with 6 elements"},
      {R"(["macos"])", "invalid length 1, expected struct Entry with 6 elements"},
      {R"({"platform":"macos","platform":"macos","version":"1"})", "duplicate field `platform`"},
  };
  for (const auto& c : cases) {
    protocol::JsonReader reader(c.json);
    EXPECT_EQ(error_of(Entry::deserialize(reader)), c.error) << c.json;
  }
  // For null the read succeeds but holds no entry: the star opens the Result, and the negation
  // tests the optional inside it.
  protocol::JsonReader none("null");
  EXPECT_FALSE(*Entry::deserialize(none));
}

// A simple version rule for these tests: "0.1.88" passes, "nodots" does not.
bool parses(std::string_view v) { return v.find('.') != std::string_view::npos; }

TEST(Manifest, SelectsTheOneEntryOfThisPlatform) {
  // Numbers, text, a platform that is not text and a missing platform are skipped without failing
  // the manifest; size 9 shows which element was chosen.
  auto e = read_manifest(R"({"version":"0.1.88","files":[{"platform":"windows","version":"0.1.88"},1,"x",)"
                         R"({"platform":7},{"name":"no platform"},{"platform":"macos","version":"0.1.88","size":9}]})",
                         parses);
  ASSERT_TRUE(e) << e.error().reason;
  EXPECT_EQ(e->size, 9u);

  // A fault in the top version, in `files` or in the macos element itself is not skipped. Two
  // macos elements fail as well, since neither may win by its position.
  for (const char* body : {
           "not json",
           "[]",
           R"({"files":[{"platform":"macos","version":"1"}]})",
           R"({"version":"nodots","files":[{"platform":"macos","version":"1"}]})",
           R"({"version":1.5,"files":[{"platform":"macos","version":"1"}]})",
           R"({"version":"0.1.88","files":[]})",
           R"({"version":"0.1.88","files":{}})",
           R"({"version":"0.1.88"})",
           R"({"version":"0.1.88","files":[{"platform":"windows","version":"1"}]})",
           R"({"version":"0.1.88","files":[{"platform":"macos","version":"1"},{"platform":"macos","version":"1"}]})",
           R"({"version":"0.1.88","files":[{"platform":"macos"}]})",
           R"({"version":"0.1.88","files":[{"platform":"macos","version":"1","size":-5}]})",
       }) {
    auto r = read_manifest(body, parses);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), manifest_failure()) << body;
  }
  EXPECT_EQ(manifest_failure().text, "Could not check for updates. Check your connection and try again.");
  EXPECT_EQ(network_failure().reason, "network");
}

}  // namespace
}  // namespace qs::host::update

namespace qs::host::update {
namespace {

TEST(DownloadName, SafePattern) {
  for (std::string_view ok : {"Quillstone-0.1.88.dmg", "a", "Q_1.2-3.zip"}) EXPECT_TRUE(is_safe_download_name(ok)) << ok;
  // Refused are the empty name, path separators, a leading dot or dash, two dots in a row, spaces,
  // URL characters and bytes outside ASCII.
  for (std::string_view bad : {"", "../x.dmg", "a/../b", "a/b.dmg", ".hidden", "-x", "x..dmg", "x y.dmg", "x%2f.dmg",
                               "x?y", "x#y", "x\\y", "\xc3\xa9.dmg"})
    EXPECT_FALSE(is_safe_download_name(bad)) << bad;
  // 255 characters is the longest name accepted.
  EXPECT_FALSE(is_safe_download_name(std::string(256, 'a')));
  EXPECT_TRUE(is_safe_download_name(std::string(255, 'a')));
  Entry e;
  e.name = "Quillstone-0.1.88.dmg";
  // Both trailing slashes of the base are dropped, leaving exactly one before `downloads`.
  EXPECT_EQ(*download_url("https://u.example//", e), "https://u.example/downloads/Quillstone-0.1.88.dmg");
  // The name rule is applied again when the address is built, so an unsafe name gives no address
  // at all.
  e.name = "../../etc/passwd";
  EXPECT_FALSE(download_url("https://u.example", e));
}

}  // namespace
}  // namespace qs::host::update
