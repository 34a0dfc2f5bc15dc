/*
 * Tests the two gates a release entry passes: whether its fields are plausible, and whether its
 * signature verifies with a given list of keys. Both tables start from the same good entry and
 * change it, so a case fails because of its own change. The signature table signs first and
 * changes afterwards, and some of its cases sign a slightly different text to prove that the
 * signed layout is exact. The last tests cover the key list and that layout.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "host/update/signature.h"
#include "tests/support/case_name.h"
#include "tools/local-services/release_signing.h"

namespace qs::host::update {
namespace {

// A macos entry that passes the plausibility check although its signature is empty, so that check
// does not depend on signing. Version and name belong together: a case that changes one usually
// has to change the other.
Entry good_entry() {
  return Entry{.platform = "macos",
               .version = "0.1.90-macos",
               .name = "Quillstone-0.1.90-macos.dmg",
               .sha256 = std::string(64, 'a'),
               .size = 1048576,
               .signature = ""};
}

// `change` edits a new copy of the good entry, and `expected` is the answer for the edited one.
struct PlausibleCase {
  std::string_view description;
  std::function<void(Entry&)> change;
  bool expected;
};

class Plausibility : public testing::TestWithParam<PlausibleCase> {};

TEST_P(Plausibility, Table) {
  Entry entry = good_entry();
  GetParam().change(entry);
  EXPECT_EQ(entry_is_plausible(entry), GetParam().expected);
}

// The unbroken rows fix the limits. The digest has exactly 64 lower-case hex digits, so 63, 65,
// capitals or a "g" fail. The size runs from 1 to 209715200 bytes, which is 200 * 1024 * 1024,
// with both ends allowed. The platform must match exactly, so "macOS" is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, Plausibility,
    testing::Values(
        PlausibleCase{"as published", [](Entry&) {}, true},
        PlausibleCase{"suffix with dots",
                      [](Entry& e) {
                        // The name is "Quillstone-" plus the whole version plus ".dmg"; dots
                        // inside the suffix are allowed.
                        e.version = "0.1.90-beta.2";
                        e.name = "Quillstone-0.1.90-beta.2.dmg";
                      },
                      true},
        PlausibleCase{"name without the suffix",
                      [](Entry& e) {
                        // The version still has its suffix, so the shorter name no longer matches
                        // it.
                        e.version = "0.1.90-beta.2";
                        e.name = "Quillstone-0.1.90.dmg";
                      },
                      false},
        PlausibleCase{"underscore in version",
                      [](Entry& e) {
                        // Version and name agree, so the underscore alone causes the refusal. The
                        // download name rule does accept an underscore; the version rule is
                        // stricter.
                        e.version = "0.1.90_2";
                        e.name = "Quillstone-0.1.90_2.dmg";
                      },
                      false},
        PlausibleCase{"slash in version cannot reach a path",
                      [](Entry& e) {
                        // The name again matches the version, so comparing the two would not catch
                        // this; the characters of the version have to be checked.
                        e.version = "0.1.90-/../../x";
                        e.name = "Quillstone-0.1.90-/../../x.dmg";
                      },
                      false},
        PlausibleCase{"unreadable version",
                      [](Entry& e) {
                        // The part before the first dot is not a number, so this cannot be read as
                        // a version.
                        e.version = "x.1";
                        e.name = "Quillstone-x.1.dmg";
                      },
                      false},
        PlausibleCase{"windows asset", [](Entry& e) {
                        // On windows the ending is "-Setup.exe". The version keeps its "-macos"
                        // suffix and still passes, so the suffix need not agree with the platform.
                        e.platform = "windows";
                        e.name = "Quillstone-0.1.90-macos-Setup.exe";
                      },
                      true},
        PlausibleCase{"windows with the macos name", [](Entry& e) { e.platform = "windows"; }, false},
        PlausibleCase{"platform macOS", [](Entry& e) { e.platform = "macOS"; }, false},
        PlausibleCase{"platform linux", [](Entry& e) { e.platform = "linux"; }, false},
        PlausibleCase{"upper case digest", [](Entry& e) { e.sha256 = std::string(64, 'A'); }, false},
        PlausibleCase{"63 digits", [](Entry& e) { e.sha256 = std::string(63, 'a'); }, false},
        PlausibleCase{"65 digits", [](Entry& e) { e.sha256 = std::string(65, 'a'); }, false},
        PlausibleCase{"non hex digit", [](Entry& e) { e.sha256 = std::string(63, 'a') + "g"; }, false},
        PlausibleCase{"size 0", [](Entry& e) { e.size = 0; }, false},
        PlausibleCase{"size 1", [](Entry& e) { e.size = 1; }, true},
        PlausibleCase{"size 200 MiB", [](Entry& e) { e.size = 209715200; }, true},
        PlausibleCase{"size 200 MiB plus 1", [](Entry& e) { e.size = 209715201; }, false}),
    [](const testing::TestParamInfo<PlausibleCase>& info) {
      // GoogleTest needs names that are unique and free of spaces, so the index and the
      // description are turned into one.
      return test::case_name(info.index, info.param.description);
    });

struct SignatureCase {
  std::string_view description;
  // Changes the entry after signing, or replaces its signature.
  std::function<void(Entry&)> change;
  bool expected;
};

// Kept apart from Plausibility because GoogleTest ties each parameter type and table to its own
// fixture.
class Signature : public testing::TestWithParam<SignatureCase> {};

// The entry is signed while intact and changed afterwards, so a row's edit is seen by the
// verification and not by the signing.
TEST_P(Signature, VerifiesWithBuiltInKeys) {
  auto signed_entry = local_services::sign_entry(good_entry());
  ASSERT_TRUE(signed_entry) << signed_entry.error().to_string();
  Entry entry = *signed_entry;
  GetParam().change(entry);
  EXPECT_EQ(verify_signature(entry, release_keys()), GetParam().expected);
}

// Signs a text of the caller's choice with the default key, for cases where the key is right but
// the text is not. If signing fails, the result is empty.
std::string signature_over(std::string text) {
  auto signature = local_services::sign_text(text);
  return signature ? *signature : std::string();
}

// Flips the lowest bit of one decoded byte and encodes again, so length and Base64 form stay
// valid. `at` must lie inside the decoded bytes; the signature has 64, so 10 is fine.
std::string with_byte_flipped(const std::string& b64, std::size_t at) {
  auto bytes = base64_decode(b64).value();
  bytes[at] ^= 0x01;
  return base64_encode(bytes);
}

// Rows that edit the entry leave the old signature in place, and rows that edit the signature
// leave the entry alone. A 64-byte signature ends in two "=" in Base64; without them the same
// bytes are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, Signature,
    testing::Values(
        SignatureCase{"good", [](Entry&) {}, true},
        SignatureCase{"flipped signature byte",
                      [](Entry& e) { e.signature = with_byte_flipped(e.signature, 10); }, false},
        SignatureCase{"changed version and name",
                      [](Entry& e) {
                        // The name follows the version so that the entry stays plausible and the
                        // signature has to be what fails.
                        e.version = "0.1.91-macos";
                        e.name = "Quillstone-0.1.91-macos.dmg";
                      },
                      false},
        SignatureCase{"changed digest", [](Entry& e) { e.sha256 = std::string(64, 'b'); }, false},
        SignatureCase{"changed size", [](Entry& e) { e.size += 1; }, false},
        SignatureCase{"changed platform",
                      [](Entry& e) {
                        // The name takes the windows form for the same reason: a plausible entry
                        // with a signature made for another platform.
                        e.platform = "windows";
                        e.name = "Quillstone-0.1.90-macos-Setup.exe";
                      },
                      false},
        SignatureCase{"wrong key",
                      [](Entry& e) {
                        // The right text signed with a different key: correct in form, but
                        // matching none of the built-in keys.
                        e.signature = local_services::sign_text(signed_text(e),
                                                                "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=")
                                          .value();
                      },
                      false},
        SignatureCase{"wrong first line",
                      [](Entry& e) {
                        // The first line is 20 characters long and so is its replacement, so
                        // nothing but the tag changes.
                        std::string text = signed_text(e);
                        text.replace(0, 20, "quillstone-update-v0");
                        e.signature = signature_over(text);
                      },
                      false},
        SignatureCase{"without the final line feed",
                      [](Entry& e) {
                        // This signature is valid for the text without its last line feed, which
                        // proves that the line feed is part of what is signed.
                        std::string text = signed_text(e);
                        text.pop_back();
                        e.signature = signature_over(text);
                      },
                      false},
        SignatureCase{"CR LF line ends",
                      [](Entry& e) {
                        std::string text;
                        // Each line feed becomes two characters, so signer and verifier must agree
                        // on bare line feeds.
                        for (char c : signed_text(e)) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
                        e.signature = signature_over(text);
                      },
                      false},
        SignatureCase{"padding removed",
                      [](Entry& e) {
                        while (!e.signature.empty() && e.signature.back() == '=') e.signature.pop_back();
                      },
                      false},
        SignatureCase{"63 bytes",
                      [](Entry& e) {
                        // The shortened bytes are encoded afresh with correct padding, which
                        // leaves the length of 63 as the fault.
                        auto bytes = base64_decode(e.signature).value();
                        bytes.pop_back();
                        e.signature = base64_encode(bytes);
                      },
                      false},
        SignatureCase{"65 bytes",
                      [](Entry& e) {
                        auto bytes = base64_decode(e.signature).value();
                        // The first 64 bytes are still the good signature, so an extra byte must
                        // be refused and not ignored.
                        bytes.push_back(0);
                        e.signature = base64_encode(bytes);
                      },
                      false},
        SignatureCase{"implausible entry", [](Entry& e) { e.size = 0; }, false}),
    [](const testing::TestParamInfo<SignatureCase>& info) {
      return test::case_name(info.index, info.param.description);
    });

// The table above depends on this: entries signed with the development key verify because its
// public half is the one built-in key. The tag length of 20 is what the "wrong first line" case
// replaces.
TEST(SignatureKeys, BuiltInKeyIsTheDevelopmentKey) {
  ASSERT_EQ(release_keys().size(), 1u);
  EXPECT_EQ(release_keys()[0], local_services::public_key_of(local_services::kDevReleaseSeed).value());
  EXPECT_EQ(signed_text_tag().size(), 20u);
}

TEST(SignatureKeys, SkipsUnusableKeysAndFailsWithNone) {
  Entry entry = local_services::sign_entry(good_entry()).value();
  // `mixed` holds views, so this copy must live as long as the array does.
  const std::string good(release_keys()[0]);
  // The usable key stands last, so the search has to go on past the two entries that cannot serve
  // as keys.
  const std::string_view mixed[] = {"not base64", "AAAA", good};
  EXPECT_TRUE(verify_signature(entry, mixed));
  EXPECT_FALSE(verify_signature(entry, {}));
  // A list whose one key does not match fails just as the empty list does.
  const std::string_view only_bad[] = {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="};
  EXPECT_FALSE(verify_signature(entry, only_bad));
}

TEST(SignatureKeys, SignedTextLayout) {
  Entry entry = good_entry();
  // One field per line after the tag, with the size in decimal and a line feed at the end as well.
  // The signature is not part of the text. Any change of order or line ends makes existing
  // signatures invalid.
  EXPECT_EQ(signed_text(entry), std::string(signed_text_tag()) + "\nmacos\n0.1.90-macos\nQuillstone-0.1.90-macos.dmg\n" +
                                    std::string(64, 'a') + "\n1048576\n");
}

}  // namespace
}  // namespace qs::host::update
