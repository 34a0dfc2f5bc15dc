// The four reading rules of a host command's output.
#include <gtest/gtest.h>

#include "menubar/services/host_output.h"
#include "menubar/services/texts.h"

namespace qs::menubar {
namespace {

HostOutput out(std::string stdout_text, std::string stderr_text = "", int code = 0) {
  return HostOutput{code, false, std::move(stdout_text), std::move(stderr_text)};
}

TEST(HostOutputReply, TakesTheLastLineBeginningWithABrace) {
  auto r = out("2026-01-01T00:00:00Z  INFO starting\n{\"ok\":true,\"url\":\"https://x/app/link\"}\n").reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ok, true);
  EXPECT_EQ(r->url, "https://x/app/link");

  struct Case {
    const char* name;
    std::string stdout_text;
    bool has_reply;
  };
  for (const auto& c : {Case{"not json", "not json", false}, Case{"nothing", "", false},
                        Case{"last brace line broken", "{\"ok\":true}\n{\"ok\":\n", false},
                        Case{"leading blank", " {\"ok\":true}\n", false},
                        Case{"empty lines after", "{\"ok\":false}\n\n\n", true},
                        Case{"progress then answer", "{\"progress\":{\"received\":1}}\n{\"ok\":true}", true},
                        Case{"no final line feed", "x\n{}", true}}) {
    EXPECT_EQ(out(c.stdout_text).reply().has_value(), c.has_reply) << c.name;
  }
}

TEST(HostOutputErrorLine, TakesTheLastErrorLineWithWhatFollows) {
  struct Case {
    std::string text;
    std::optional<std::string> line;
  };
  for (const auto& c : {
           Case{"2026 INFO x\nError: could not write config.json: Access is denied. (os error 5)\n",
                "could not write config.json: Access is denied. (os error 5)"},
           Case{"Error: two\nlines\n", "two\nlines"},
           Case{"Error: one\r\nError: two\r\n", "two"},
           Case{"Error:    \n", std::nullopt},
           Case{"Error: first\nError:   \n", std::nullopt},
           Case{"thread 'main' panicked at src/main.rs\nstack backtrace:\n", std::nullopt},
           Case{"error: lower case\n", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(HostOutput::error_line(c.text), c.line) << c.text;
  }
}

TEST(HostOutputFailure, AnswerErrorThenErrorLineThenNoAnswer) {
  set_app_texts();
  const std::string network =
      R"({"ok":false,"reason":"network","error":"  Quillstone could not be reached. Check your internet connection and try again. "})";
  EXPECT_EQ(out(network, "Error: something else\n", 1).failure(),
            "Quillstone could not be reached. Check your internet connection and try again.");
  EXPECT_EQ(out(R"({"ok":false,"error":"   "})", "Error: from the log\n", 1).failure(), "from the log");
  EXPECT_EQ(out("not json", "Error: bad\n", 1).failure(), "bad");
  EXPECT_EQ(out("", "thread panicked\nbacktrace\n", 101).failure(), "The host did not answer. Please try again.");
}

TEST(HostOutputUpdateCheck, NeedsExitZeroOkAndAConsistentOffer) {
  struct Case {
    const char* name;
    std::string answer;
    int code;
    std::optional<UpdateStatus> status;
  };
  for (const auto& c : {
           Case{"offer", R"({"ok":true,"current":"0.1.65","latest":"0.1.66","available":true,"snoozed":false})", 0,
                UpdateStatus{true, "0.1.66", "0.1.65", false, std::nullopt}},
           Case{"up to date", R"({"ok":true,"current":"0.1.65","available":false,"snoozed":false})", 0,
                UpdateStatus{false, std::nullopt, "0.1.65", false, std::nullopt}},
           Case{"available without latest", R"({"ok":true,"current":"0.1.65","available":true,"snoozed":false})", 0,
                std::nullopt},
           Case{"exit status 1", R"({"ok":true,"current":"0.1.65","available":false,"snoozed":false})", 1,
                std::nullopt},
           Case{"not ok", R"({"ok":false,"current":"0.1.65","available":false,"snoozed":false})", 0, std::nullopt},
           Case{"no snoozed", R"({"ok":true,"current":"0.1.65","available":false})", 0, std::nullopt},
       }) {
    EXPECT_EQ(out(c.answer, "", c.code).update_check(), c.status) << c.name;
  }
}

}  // namespace
}  // namespace qs::menubar
