// Key remapping, held input after a reconnection, and the shell's small texts.
#include "viewer/shell/held_input.h"

#include <gtest/gtest.h>

#include "platform/fake/credential_store.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_folder.h"
#include "viewer/app/account.h"
#include "viewer/app/sign_in.h"

namespace qs::viewer::shell {
namespace {

// Covers the route of held keys and buttons to the host, the short texts shown to the user, and
// two tasks run to their end on a Runtime. remap_key decides about one key code from two settings,
// key_settings reads those settings from JSON, and held_input applies the mapping to everything
// still pressed and returns the messages to send. The later tests put an in-memory clipboard and
// credential store in place of the system's own, so that outcomes can be set and read directly.
struct RemapCase {
  std::string code;
  bool swap_ctrl_cmd;
  bool alt_cmd;
  std::optional<std::string> expected;
};
// The settings are part of the name because the same code appears in several rows: MetaLeft alone
// has three.
std::string describe(const RemapCase& c) {
  return c.code + (c.swap_ctrl_cmd ? " swap" : "") + (c.alt_cmd ? " alt" : "");
}

class Remap : public ::testing::TestWithParam<RemapCase> {};

TEST_P(Remap, FollowsTheSettings) {
  const RemapCase& c = GetParam();
  auto got = remap_key(c.code, c.swap_ctrl_cmd, c.alt_cmd);
  // An empty result means that the code stays as it is, not that the key is dropped.
  EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.expected);
}

// With both settings on, the Alt and Meta exchange wins: MetaLeft becomes AltLeft and ControlLeft
// stays. With only the swap, Control and Meta change places and Alt stays. Left and right are
// kept, and codes are matched with their exact case.
INSTANTIATE_TEST_SUITE_P(Table, Remap,
                         ::testing::ValuesIn(std::vector<RemapCase>{
                             {"ControlLeft", true, true, std::nullopt},
                             {"MetaLeft", true, true, "AltLeft"},
                             {"AltRight", false, true, "MetaRight"},
                             {"MetaRight", false, true, "AltRight"},
                             {"ControlRight", true, false, "MetaRight"},
                             {"MetaLeft", true, false, "ControlLeft"},
                             {"AltLeft", true, false, std::nullopt},
                             {"ControlLeft", false, false, std::nullopt},
                             {"MetaLeft", false, false, std::nullopt},
                             {"KeyA", true, true, std::nullopt},
                             {"metaleft", true, false, std::nullopt},
                         }),
                         test::DescribedName{});

// The text "true" and the number 1 both count as off, and so does a value that is no object, so
// malformed settings leave the keys unmapped.
TEST(KeySettings, OnlyJsonBooleansCount) {
  EXPECT_EQ(key_settings(protocol::JsonValue::parse(R"({"swapCtrlCmd":"true","altCmd":true})")).swap_ctrl_cmd,
            false);
  EXPECT_EQ(key_settings(protocol::JsonValue::parse(R"({"swapCtrlCmd":true})")).swap_ctrl_cmd, true);
  EXPECT_EQ(key_settings(protocol::JsonValue::parse(R"({"altCmd":1})")).alt_cmd, false);
  EXPECT_EQ(key_settings(protocol::JsonValue::parse("[]")).alt_cmd, false);
}

// Compares messages as their JSON text, which checks the field values and the order, and makes a
// failure readable.
std::vector<std::string> texts(const std::vector<protocol::InputMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(protocol::to_compact(m));
  return out;
}

TEST(HeldInput, ModifiersFirstThenKeysThenButtons) {
  // MetaLeft goes out as AltLeft and still ahead of KeyA. The host must see modifiers down first,
  // or a held shortcut would arrive as a plain key press.
  const auto got = held_input({"KeyA", "MetaLeft", "ShiftLeft"}, {0}, false, true);
  EXPECT_EQ(texts(got), (std::vector<std::string>{
                            R"({"t":"kd","code":"AltLeft","key":""})",
                            R"({"t":"kd","code":"ShiftLeft","key":""})",
                            R"({"t":"kd","code":"KeyA","key":""})",
                            R"({"t":"md","b":0,"x":-1.0,"y":-1.0})",
                        }));
}

TEST(HeldInput, AfterAReconnectionWithSwapAndSeveralButtons) {
  // AltLeft is listed last but goes out before the ordinary keys. ControlRight is sent as
  // MetaRight because of the swap. Buttons come after all keys, here 2 before 0, each with -1 for
  // both coordinates instead of a position.
  const auto got = held_input({"ControlRight", "Digit1", "KeyZ", "AltLeft"}, {2, 0}, true, false);
  EXPECT_EQ(texts(got), (std::vector<std::string>{
                            R"({"t":"kd","code":"AltLeft","key":""})",
                            R"({"t":"kd","code":"MetaRight","key":""})",
                            R"({"t":"kd","code":"Digit1","key":""})",
                            R"({"t":"kd","code":"KeyZ","key":""})",
                            R"({"t":"md","b":2,"x":-1.0,"y":-1.0})",
                            R"({"t":"md","b":0,"x":-1.0,"y":-1.0})",
                        }));
  EXPECT_TRUE(held_input({}, {}, true, true).empty());
}

TEST(Endpoint, KindsAndPorts) {
  EXPECT_EQ(endpoint({"srflx", "203.0.113.5", 3478, "udp"}), "Public address (srflx) · UDP · 203.0.113.5:3478");
  // Without a port the colon is left out too.
  EXPECT_EQ(endpoint({"host", "192.168.1.2", std::nullopt, "tcp"}), "Local network (host) · TCP · 192.168.1.2");
  EXPECT_EQ(endpoint({"prflx", "a", 1, "udp"}), "Peer reflexive (prflx) · UDP · a:1");
  EXPECT_EQ(endpoint({"relay", "b", 2, "tls"}), "Relay (relay) · TLS · b:2");
  // Kinds are matched with their exact case, so "Host" is unknown, but the original word still
  // appears in brackets.
  EXPECT_EQ(endpoint({"Host", "c", 3, "udp"}), "Unknown (Host) · UDP · c:3");
}

TEST(RemoteFilesNotice, SingularOnlyForOne) {
  // Zero takes the plural, so the test for the singular must be equal to one, not at most one.
  EXPECT_EQ(remote_files_notice(0),
            "0 files copied on the remote computer. Choose Receive in Settings → Clipboard & Files.");
  EXPECT_EQ(remote_files_notice(1),
            "1 file copied on the remote computer. Choose Receive in Settings → Clipboard & Files.");
  EXPECT_EQ(remote_files_notice(2),
            "2 files copied on the remote computer. Choose Receive in Settings → Clipboard & Files.");
}

TEST(DisplayLabel, UnnamedDisplay) {
  protocol::MonitorInfo m;
  m.width = 1920;
  m.height = 1080;
  // An empty name is replaced by the word Display.
  EXPECT_EQ(display_label(m), "Display 1920 × 1080");
  m.name = "Built-in";
  EXPECT_EQ(display_label(m), "Built-in 1920 × 1080");
}

// Clipboard held in memory. While refuse is set, write fails before storing, so written keeps the
// last accepted content. change_count stays 0, so this clipboard never reports a change.
struct MemoryClipboard : clipboard::Local {
  std::optional<Content> written;
  bool refuse = false;
  std::optional<std::int64_t> change_count() override { return 0; }
  Result<std::optional<Content>> read() override { return written; }
  Result<void> write(const Content& content) override {
    if (refuse) return fail("the pasteboard refused it");
    written = content;
    return {};
  }
};

TEST(WriteClipboard, RunsOnTheBlockingPoolAndPassesTheResult) {
  Runtime runtime(1);
  auto local = std::make_shared<MemoryClipboard>();
  // block_on waits for the whole task, so written can be read right after it without further
  // waiting.
  auto ok = runtime.block_on(write_clipboard(local, Content::text("hello")));
  EXPECT_TRUE(ok);
  EXPECT_EQ(local->written, Content::text("hello"));
  local->refuse = true;
  auto refused = runtime.block_on(write_clipboard(local, Content::text("again")));
  ASSERT_FALSE(refused);
  // The clipboard's own error text must come through the task unchanged.
  EXPECT_EQ(refused.error().to_string(), "the pasteboard refused it");
}

// The sign-in poll reads the credential store and the pending sign-in file
// afresh each time: a token that is no application token counts as none.
TEST(PollSignIn, ReadsTheStoredTokenAndThePendingSignIn) {
  TempFolder folder;
  auto store = std::make_shared<platform::fake::MemoryCredentialStore>();
  account::Setup setup;
  setup.service = "http://127.0.0.1:9";
  setup.credentials = store;
  // Captured by value below, because the function that returns it is moved into the account setup
  // and called later.
  const std::string root = folder.path("Quillstone");
  setup.app_folder = [root] { return std::optional<std::string>(root); };
  // poll_sign_in and begin take no setup, so they use the one installed here. It must come before
  // both calls, and the last line of the test puts the default back for the tests that follow.
  account::configure(std::move(setup));
  Runtime runtime(1);

  EXPECT_EQ(runtime.block_on(poll_sign_in()), (SignInFlags{false, false}));
  ASSERT_TRUE(account::begin("Desk"));
  // The first flag tells of a usable token, the second of a pending sign-in. They are independent:
  // storing a token below leaves the pending one in place.
  EXPECT_EQ(runtime.block_on(poll_sign_in()), (SignInFlags{false, true}));
  store->set_secret(account::kCredentialService, account::kCredentialAccount, "qsapp_0123456789");
  EXPECT_EQ(runtime.block_on(poll_sign_in()), (SignInFlags{true, true}));
  store->set_secret(account::kCredentialService, account::kCredentialAccount, "not a token");
  EXPECT_EQ(runtime.block_on(poll_sign_in()), (SignInFlags{false, true}));
  account::configure(account::default_setup());
}

}  // namespace
}  // namespace qs::viewer::shell
