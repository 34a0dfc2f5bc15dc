// The core's end of the session page against a real shell: a page message
// from the page's origin reaches the shell (a `ready` brings `init` and the
// page takes over from the native menu) and one from elsewhere does not;
// navigations stay on the page's origin; links out open as http or https
// only; a failed page hands the window back to the native menu; keyboard
// focus changes reach the page once each.
#include "viewer/macos/page_bridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/fake/window_shell.h"
#include "tests/support/shell_transcript.h"

namespace qs::viewer::macos {
namespace {

class PageBridgeTest : public testing::Test {
 protected:
  explicit PageBridgeTest(bool page = true) {
    shell::ShellConfig c;
    if (page) c.ui_source = source;
    c.clock = &clock;
    c.viewer = Viewer::parse(protocol::JsonValue::object());
    c.capabilities = bridge::Capabilities::desktop(false);
    c.save = [](std::string_view, const Viewer&, std::optional<std::uint64_t>) {};
    c.offload = [](std::function<void()> job) { job(); };
    the_shell = std::make_unique<shell::Shell>(std::move(c));
    page_bridge = std::make_unique<PageBridge>(*the_shell, window, window_shell, page ? source : std::nullopt);
  }

  // What the window was told since the last look, one line each.
  std::string seen() { return std::exchange(out, test::TranscriptOut()).text(); }

  const std::optional<bridge::UiSource> source = bridge::ui_source_from("http://127.0.0.1:47733/native-ui");
  VirtualClock clock;
  test::TranscriptOut out;
  test::RecordingWindow window{out};
  platform::fake::RecordingWindowShell window_shell;
  std::unique_ptr<shell::Shell> the_shell;
  std::unique_ptr<PageBridge> page_bridge;
};

TEST_F(PageBridgeTest, ThePagesReadyFromItsOriginBringsInitAndOthersAreNotHeard) {
  page_bridge->qs_rs_ui_message("http://127.0.0.1:9/", R"({"type":"ready","v":1})");
  page_bridge->qs_rs_ui_message(nullptr, R"({"type":"ready","v":1})");
  EXPECT_NE(the_shell->page(), shell::PageState::Ready);
  EXPECT_EQ(seen(), "");

  page_bridge->qs_rs_ui_message("http://127.0.0.1:47733/", R"({"type":"ready","v":1})");
  EXPECT_EQ(the_shell->page(), shell::PageState::Ready);
  const std::string told = seen();
  EXPECT_EQ(told.rfind("post {\"type\":\"init\"", 0), 0u) << told;
  EXPECT_NE(told.find("window native_ui false"), std::string::npos) << told;

  // A failed page: hidden, no handle, the native menu.
  page_bridge->qs_rs_ui_failed("load failed");
  EXPECT_EQ(the_shell->page(), shell::PageState::Native);
  const std::string after = seen();
  EXPECT_NE(after.find("window native_ui true"), std::string::npos) << after;
}

TEST_F(PageBridgeTest, NavigationsStayOnThePagesOrigin) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c : std::initializer_list<Case>{{"http://127.0.0.1:47733/native-ui", true},
                                                   {"http://127.0.0.1:47733/other?x=1", true},
                                                   {"about:blank", true},
                                                   {"about:blank#x", false},
                                                   {"http://127.0.0.1:47734/native-ui", false},
                                                   {"https://127.0.0.1:47733/native-ui", false},
                                                   {"https://out.example/", false},
                                                   {"", false},
                                                   {nullptr, false}})
    EXPECT_EQ(page_bridge->qs_rs_ui_allows(c.url), c.allowed) << (c.url ? c.url : "(null)");
}

class NoPageBridgeTest : public PageBridgeTest {
 protected:
  NoPageBridgeTest() : PageBridgeTest(false) {}
};

TEST_F(NoPageBridgeTest, NothingLoadsWithoutAPageSource) {
  EXPECT_FALSE(page_bridge->qs_rs_ui_allows("about:blank"));
  EXPECT_FALSE(page_bridge->qs_rs_ui_allows("http://127.0.0.1:47733/native-ui"));
}

TEST_F(PageBridgeTest, LinksOutOpenAsHttpOrHttpsOnly) {
  page_bridge->qs_rs_open_external("HTTPS://Out.Example/a");
  page_bridge->qs_rs_open_external("javascript:alert(1)");
  page_bridge->qs_rs_open_external("file:///etc/passwd");
  page_bridge->qs_rs_open_external(nullptr);
  EXPECT_EQ(window_shell.calls(), std::vector<std::string>{"open_url https://out.example/a"});
}

TEST_F(PageBridgeTest, KeyboardFocusChangesReachThePageOnceEach) {
  page_bridge->qs_rs_ui_message("http://127.0.0.1:47733/", R"({"type":"ready","v":1})");
  (void)seen();
  page_bridge->qs_rs_keyboard_focus(true);
  page_bridge->qs_rs_keyboard_focus(true);
  page_bridge->qs_rs_keyboard_focus(false);
  the_shell->flush(window);
  const std::string told = seen();
  EXPECT_NE(told.find(R"(post {"type":"feedback","event":"keyboard-focus","active":true})"), std::string::npos)
      << told;
  EXPECT_NE(told.find(R"(post {"type":"feedback","event":"keyboard-focus","active":false})"), std::string::npos)
      << told;
  std::size_t count = 0;
  for (auto at = told.find("keyboard-focus"); at != std::string::npos; at = told.find("keyboard-focus", at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << told;
}

}  // namespace
}  // namespace qs::viewer::macos
