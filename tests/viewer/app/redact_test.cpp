// Redaction of links and secrets in log, alert and terminal texts.
#include <gtest/gtest.h>

#include "tests/support/case_name.h"
#include "viewer/app/redact.h"

namespace qs::viewer::logging {
namespace {

// One row for either table below: `input` is a single word for redact and running text for
// redact_text.
struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// These two lengths sit on either side of the longest parameter name that is still listed, 32
// bytes.
const std::string k33(33, 'n');
const std::string k32(32, 'n');

class RedactTest : public ::testing::TestWithParam<Case> {};

TEST_P(RedactTest, Word) { EXPECT_EQ(redact(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, RedactTest,
    ::testing::Values(
        Case{"connect link with four values", "quillstone://connect?device=D1&name=Mac&ticket=T0P&key=K3Y",
             "quillstone://connect?<4 values redacted: device,name,ticket,key>"},
        Case{"link ending in question mark", "quillstone://connect?", "quillstone://connect?<0 values redacted: >"},
        Case{"empty pieces, empty name and a bare flag", "x://h?&&=v&flag", "x://h?<1 values redacted: flag>"},
        Case{"fragment and values dropped", "https://a/b?x=1#frag", "https://a/b?<1 values redacted: x>"},
        Case{"33 byte name neither listed nor counted", "q?" + k33 + "=1&a=2", "q?<1 values redacted: a>"},
        Case{"32 byte name listed", "q?" + k32 + "=1", "q?<1 values redacted: " + k32 + ">"},
        Case{"ticket without question mark", "ticket=abc", "<redacted>"},
        Case{"key ending a longer name", "monkey=banana", "<redacted>"},
        Case{"capital Ticket unchanged", "Ticket=abc", "Ticket=abc"},
        Case{"plain word unchanged", "hello", "hello"},
        Case{"ticket before the query", "ticket=SECRET?x=1", "<redacted>"},
        Case{"key in the path before the query", "x://h/monkey=K?a=1", "<redacted>"},
        Case{"only the first question mark splits", "a?b=1?c=2&d", "a?<2 values redacted: b,d>"}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

// A second fixture over the same row type, so that this table runs against redact_text alone.
class RedactTextTest : public ::testing::TestWithParam<Case> {};

TEST_P(RedactTextTest, Text) { EXPECT_EQ(redact_text(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, RedactTextTest,
    ::testing::Values(
        Case{"quoted link in a sentence", "could not open \"quillstone://connect?device=abc\" now",
             "could not open \"quillstone://connect?<1 values redacted: device>\" now"},
        Case{"scheme word without query unchanged", "pass a quillstone:// connect link",
             "pass a quillstone:// connect link"},
        Case{"delimiters end words", "<a://b?k=v>'key=1'`x://y?z=2`",
             "<a://b?<1 values redacted: k>>'<redacted>'`x://y?<1 values redacted: z>`"},
        Case{"unicode white space separates", "x\u00a0ticket=1\u2003y", "x\u00a0<redacted>\u2003y"},
        Case{"tabs and line ends kept", "a\tkey=2\r\nb", "a\t<redacted>\r\nb"},
        Case{"question mark word without markers kept", "why? because", "why? because"},
        Case{"empty text", "", ""},
        Case{"non-space multibyte text kept", "caf\u00e9 ok", "caf\u00e9 ok"},
        Case{"ill-formed bytes stay in the word", std::string("\xff") + "ticket=1 z",
             "<redacted> z"}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

TEST(RedactText, NoValueSurvives) {
  const std::string text = "link quillstone://connect?device=SECRET1&ticket=SECRET2&key=SECRET3 failed";
  const std::string out = redact_text(text);
  // The three values share the prefix SECRET, so a single search covers them all.
  EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
}

}  // namespace
}  // namespace qs::viewer::logging
