// The test-control socket in a temporary folder of the test's own: the
// request reader's table, requests answered over the socket by the handler,
// bad and over-long requests answered with an error, a folder open to others
// refused, and nothing opened without the setting.
#include "platform/linux/test_control.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <string>

#include "tests/support/env_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace qs::platform::linux_impl {
namespace {

TEST(ControlRequestReader, OneLineOfAVerbAndItsArgument) {
  struct Case {
    std::string bytes;
    std::optional<ControlRequest> request;
  };
  const Case cases[] = {
      {"list\n", ControlRequest{"list", ""}},
      {"press Remind Me Later\n", ControlRequest{"press", "Remind Me Later"}},
      {"sheet-x  two spaces\n", ControlRequest{"sheet-x", " two spaces"}},
      {"menu \xc3\x9c" "ber\n", ControlRequest{"menu", "\xc3\x9c" "ber"}},
      {"list", std::nullopt},                    // no line feed
      {"\n", std::nullopt},                      // no verb
      {" list\n", std::nullopt},                 // no verb before the space
      {"list \n", std::nullopt},                 // a space and no argument
      {"list\nlist\n", std::nullopt},            // two lines
      {"LIST\n", std::nullopt},                  // verbs are lower case
      {"press a\tb\n", std::nullopt},            // a control character
      {"press a\r\n", std::nullopt},
      {std::string("press a\0b\n", 10), std::nullopt},
      {"press " + std::string(kControlRequestLimit, 'a') + "\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_control_request(c.bytes);
    ASSERT_EQ(read.has_value(), c.request.has_value()) << c.bytes;
    if (read) {
      EXPECT_EQ(*read, *c.request) << c.bytes;
      EXPECT_EQ(control_request_text(*read), c.bytes);
    }
  }
}

class Control : public testing::Test {
 protected:
  // Asks on a thread while the default main context runs here.
  Result<std::string> ask(const ControlRequest& request) {
    auto answer = std::async(std::launch::async, [&] { return ask_test_control(socket_, request); });
    EXPECT_TRUE(test::eventually([&] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      return answer.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    }));
    return answer.get();
  }

  TempFolder dir_;
  std::string socket_ = dir_.path("control.sock");
};

TEST_F(Control, AnswersWhatTheHandlerSaysAndErrorsForBadRequests) {
  ::chmod(dir_.root().c_str(), 0700);
  std::vector<ControlRequest> heard;
  auto control = TestControl::open(socket_, [&](const ControlRequest& r) {
    heard.push_back(r);
    return "heard " + r.verb + "\n";
  });
  ASSERT_TRUE(control) << control.error().to_string();
  EXPECT_EQ(ask({"list", ""}).value_or("?"), "heard list\n");
  EXPECT_EQ(ask({"press", "Update"}).value_or("?"), "heard press\n");
  EXPECT_EQ(ask({"NOPE", ""}).value_or("?"), "error: unknown verb \"NOPE\"\n");
  EXPECT_EQ(ask({"press", std::string(kControlRequestLimit + 8, 'a')}).value_or("?"),
            "error: the request is too long or was cut short\n");
  EXPECT_EQ(heard, (std::vector<ControlRequest>{{"list", ""}, {"press", "Update"}}));
  // The socket goes with the control.
  control->reset();
  struct stat st{};
  EXPECT_NE(::lstat(socket_.c_str(), &st), 0);
  EXPECT_FALSE(ask_test_control(socket_, {"list", ""}));
}

TEST_F(Control, OnlyInAPrivateFolderAndOnlyWhenTheSettingNamesIt) {
  ::chmod(dir_.root().c_str(), 0755);
  auto handler = [](const ControlRequest&) { return std::string("ok\n"); };
  auto open = TestControl::open(socket_, handler);
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().to_string().find("open to other users"), std::string::npos) << open.error().to_string();
  ::chmod(dir_.root().c_str(), 0700);
  EnvGuard env;
  env.unset("QS_TEST_CONTROL_UNDER_TEST");
  auto none = TestControl::from_environment("QS_TEST_CONTROL_UNDER_TEST", handler);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  env.set("QS_TEST_CONTROL_UNDER_TEST", socket_);
  auto named = TestControl::from_environment("QS_TEST_CONTROL_UNDER_TEST", handler);
  ASSERT_TRUE(named) << named.error().to_string();
  ASSERT_NE(*named, nullptr);
  EXPECT_EQ(ask({"list", ""}).value_or("?"), "ok\n");
}

}  // namespace
}  // namespace qs::platform::linux_impl
