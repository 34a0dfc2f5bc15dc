/*
 * Feeds single lines of text to read_handover and checks which are taken as a link address and
 * what is read out of them. The valid address is put together from a 43-character state and a
 * code, which is a prefix plus a 43-character token; the table rows then bend that address. An
 * accepted row has to give back the same code and state whatever its spelling, while a refused row
 * has to give nothing. The last test checks the token shape by itself.
 */
#include <gtest/gtest.h>

#include "host/account/handover.h"
#include "tests/support/case_name.h"

namespace qs::host::account {
namespace {

// This ends in an underscore and kToken contains a dash, so the two base64url characters that
// ordinary base64 lacks both pass through the parser.
const std::string kState = "S" + std::string(41, 'x') + "_";       // 43 characters
const std::string kToken = "C-" + std::string(40, '9') + "z";       // 43 characters
const std::string kCode = "qslink_" + kToken;
const std::string kGood = "quillstone-host://link?code=" + kCode + "&state=" + kState;

struct AddressCase {
  std::string description;
  std::string line;
  bool accepted;
};

class HandoverAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(HandoverAddress, Table) {
  auto handover = read_handover(GetParam().line);
  // A refused row has no value to look into, so it leaves before the dereferences below.
  if (!GetParam().accepted) {
    EXPECT_FALSE(handover) << GetParam().line;
    return;
  }
  ASSERT_TRUE(handover) << GetParam().line;
  EXPECT_EQ(handover->code, kCode);
  EXPECT_EQ(handover->state, kState);
}

// Has to stay below kCode and kState: strings at namespace scope in one file are built in order of
// definition.
const std::string kQuery = "?code=" + kCode + "&state=" + kState;

// Rows that look alike differ in one rule. An empty port or empty user information is accepted,
// port 80 or a user name is not. One slash after the host passes, two do not. Unknown keys are
// skipped, but a second state is refused even when it repeats the first. The encoded row spells
// "code" as c%6Fde and the leading S as %53. In the last row the pad key would be ignored like
// x=1, so its length alone gets it refused.
INSTANTIATE_TEST_SUITE_P(
    Table, HandoverAddress,
    testing::Values(
        AddressCase{"plain", kGood, true},
        AddressCase{"surrounded by spaces", "  " + kGood + " ", true},
        AddressCase{"trailing line break", kGood + "\n", true},
        AddressCase{"CR LF", kGood + "\r\n", true},
        AddressCase{"double quotes", "\"" + kGood + "\"", true},
        AddressCase{"quotes then spaces inside", " \"\"" + kGood + "\" ", true},
        AddressCase{"host LINK", "quillstone-host://LINK" + kQuery, true},
        AddressCase{"scheme upper case", "QUILLSTONE-HOST://link" + kQuery, true},
        AddressCase{"path slash", "quillstone-host://link/" + kQuery, true},
        AddressCase{"state first", "quillstone-host://link?state=" + kState + "&code=" + kCode, true},
        AddressCase{"other keys and empty pairs", "quillstone-host://link?&x=1&code=" + kCode + "&&state=" + kState + "&y", true},
        AddressCase{"percent encoded key and value", "quillstone-host://link?c%6Fde=" + kCode + "&state=%53" + kState.substr(1), true},
        AddressCase{"tab inside is dropped", "quillstone-host://li\tnk" + kQuery, true},
        AddressCase{"empty user information", "quillstone-host://@link" + kQuery, true},
        AddressCase{"empty port", "quillstone-host://link:" + kQuery, true},
        AddressCase{"fragment", kGood + "#frag", false},
        AddressCase{"empty fragment", kGood + "#", false},
        AddressCase{"port", "quillstone-host://link:80" + kQuery, false},
        AddressCase{"user name", "quillstone-host://me@link" + kQuery, false},
        AddressCase{"password", "quillstone-host://:pw@link" + kQuery, false},
        AddressCase{"path x", "quillstone-host://link/x" + kQuery, false},
        AddressCase{"path double slash", "quillstone-host://link//" + kQuery, false},
        AddressCase{"host other", "quillstone-host://other" + kQuery, false},
        AddressCase{"host missing", "quillstone-host://" + kQuery, false},
        AddressCase{"no authority", "quillstone-host:link" + kQuery, false},
        AddressCase{"other scheme", "https://link" + kQuery, false},
        AddressCase{"second state", kGood + "&state=" + kState, false},
        AddressCase{"second code", kGood + "&code=" + kCode, false},
        AddressCase{"no state", "quillstone-host://link?code=" + kCode, false},
        AddressCase{"no query", "quillstone-host://link", false},
        AddressCase{"code of 42", "quillstone-host://link?code=qslink_" + kToken.substr(1) + "&state=" + kState, false},
        AddressCase{"code without prefix", "quillstone-host://link?code=" + kToken + "&state=" + kState, false},
        AddressCase{"state with equals", "quillstone-host://link?code=" + kCode + "&state=" + kState.substr(1) + "=", false},
        AddressCase{"state with plus becomes space", "quillstone-host://link?code=" + kCode + "&state=" + kState.substr(1) + "+", false},
        AddressCase{"empty", "", false},
        AddressCase{"too long", kGood + "&pad=" + std::string(kMaxHandoverLine, 'a'), false}),
    [](const testing::TestParamInfo<AddressCase>& info) { return test::case_name(info.index, info.param.description); });

TEST(LinkToken, Shape) {
  EXPECT_TRUE(is_link_token(kState));
  EXPECT_TRUE(is_link_token(std::string(43, '-')));
  EXPECT_FALSE(is_link_token(std::string(42, 'a')));
  EXPECT_FALSE(is_link_token(std::string(44, 'a')));
  // The length is right here, 42 plus 1; the last character is what fails.
  EXPECT_FALSE(is_link_token(std::string(42, 'a') + "="));
  EXPECT_FALSE(is_link_token(std::string(42, 'a') + "."));
}

}  // namespace
}  // namespace qs::host::account
