/*
 * Checks the text protocol spoken with the display helper in both directions. The request half
 * turns a wanted mode into one line and parses such a line back; the reply half reads either a
 * display id or an error text. Tables hold the cases, and one parameterised body per direction
 * tells success from refusal by whether the expected optional is set. The last test feeds the line
 * reader through a real pipe.
 */
#include <gtest/gtest.h>

#include "host/display/helper_protocol.h"
#include "tests/support/case_name.h"

namespace qs::host::display {
namespace {

// The HiDPI flag comes third in VirtualMode but last on the line, written as 0 or 1. The refresh
// rate is a floating value, yet a whole one is written without decimals.
TEST(HelperRequest, LinesOfTheWantedMode) {
  EXPECT_EQ(request_line({1920, 1080, false, 60}), "1920 1080 60 0");
  EXPECT_EQ(request_line({1920, 1080, true, 59.94}), "1920 1080 59.94 1");
}

// A case without an expected mode must fail, and its error must quote the line unchanged, spaces
// included.
struct RequestCase {
  const char* line;
  std::optional<VirtualMode> expected;  // none: "bad request {line}"
};

class HelperRequestParse : public ::testing::TestWithParam<RequestCase> {};

TEST_P(HelperRequestParse, ReadsOrRefuses) {
  const auto& c = GetParam();
  auto r = parse_request(c.line);
  if (c.expected) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, *c.expected);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), std::string("bad request ") + c.line);
  }
}

// Fields may be split by any run of blanks, including the Unicode spaces U+3000 and U+00A0. Only
// "1" turns HiDPI on, so "true" and "2" parse as false instead of failing. The sizes 0 and 16385
// are refused, as is 4294967296, which is one more than 32 bits hold.
INSTANTIATE_TEST_SUITE_P(
    Table, HelperRequestParse,
    ::testing::Values(RequestCase{"1920 1080 60 1", VirtualMode{1920, 1080, true, 60}},
                      RequestCase{"1920 1080 59.94 0", VirtualMode{1920, 1080, false, 59.94}},
                      RequestCase{"  1920 \t\t1080   60\t1 ", VirtualMode{1920, 1080, true, 60}},
                      RequestCase{"1920\u30001080\u00a060 1", VirtualMode{1920, 1080, true, 60}},
                      RequestCase{"+1920 +1080 +60 1", VirtualMode{1920, 1080, true, 60}},
                      RequestCase{"1920 1080 60 true", VirtualMode{1920, 1080, false, 60}},
                      RequestCase{"1920 1080 60 2", VirtualMode{1920, 1080, false, 60}},
                      RequestCase{"1920 1080 60", std::nullopt}, RequestCase{"1920 1080 60 1 1", std::nullopt},
                      RequestCase{"-1920 1080 60 1", std::nullopt}, RequestCase{"1920 1080 sixty 1", std::nullopt},
                      RequestCase{"+ 1080 60 1", std::nullopt}, RequestCase{"4294967296 1080 60 1", std::nullopt},
                      RequestCase{"0 1080 60 1", std::nullopt}, RequestCase{"16385 1080 60 1", std::nullopt},
                      RequestCase{"1920 1080 nan 1", std::nullopt}, RequestCase{"1920 1080 -60 1", std::nullopt},
                      RequestCase{"", std::nullopt}),
    [](const auto& info) { return test::case_name(info.index, info.param.line); });

// `error` is compared only when `id` is empty; the successful cases leave it blank.
struct ReplyCase {
  const char* line;
  std::optional<std::uint32_t> id;
  const char* error;
};

class HelperReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(HelperReply, ReadsTheAnswer) {
  const auto& c = GetParam();
  auto r = parse_reply(c.line);
  if (c.id) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, *c.id);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// The id 2147483649 is above the signed 32-bit range, so it has to be read as unsigned. An "error
// " prefix is dropped and the rest becomes the message, while unknown lines are quoted whole.
INSTANTIATE_TEST_SUITE_P(
    Table, HelperReply,
    ::testing::Values(ReplyCase{"ready 7", 7u, ""}, ReplyCase{"ready  7", 7u, ""}, ReplyCase{"ready +7 ", 7u, ""},
                      ReplyCase{"ready 2147483649", 2147483649u, ""},
                      ReplyCase{"ready", std::nullopt, "display helper: ready"},
                      ReplyCase{"readyx 7", std::nullopt, "display helper: readyx 7"},
                      ReplyCase{"ready seven", std::nullopt, "display helper reply: invalid display id \"seven\""},
                      ReplyCase{"error Display 5 cannot mirror the virtual display", std::nullopt,
                                "Display 5 cannot mirror the virtual display"},
                      ReplyCase{"hello", std::nullopt, "display helper: hello"}),
    [](const auto& info) { return test::case_name(info.index, info.param.line); });

// The byte 0xff never occurs in UTF-8. The line holding it ends the reading for good: the second
// empty result shows that "after" is not delivered.
TEST(LineReaderTest, StripsEndingsAndStopsAtBadUtf8) {
  auto p = make_pipe();
  ASSERT_TRUE(p);
  const std::string text = "one\r\ntwo\nbad\xff\nafter\n";
  ASSERT_EQ(::write(p->write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // With the write end closed, a reader that asks for more meets the end of the file instead of
  // blocking.
  p->write.reset();
  LineReader r(p->read.get());
  EXPECT_EQ(r.next(), "one");
  EXPECT_EQ(r.next(), "two");
  EXPECT_EQ(r.next(), std::nullopt);
  EXPECT_EQ(r.next(), std::nullopt);
}

}  // namespace
}  // namespace qs::host::display
