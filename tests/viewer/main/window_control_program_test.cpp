// The windowed viewer as a process under an Xvfb of the test's own, driven
// through its test-control socket: a session whose realtime service refuses
// the connection brings the connection-failed sheet, whose "Try Again"
// makes a second attempt (its sheet comes back) and whose "Close" ends the
// window (exit 0, "window closed"); the session page's "choose files"
// brings the file panel, answered with files or cancelled. Nothing leaves
// loopback: every service address is a closed loopback port or the page
// stand-in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/process.h"
#include "platform/linux/test_control.h"
#include "platform/linux/uri_list.h"
#include "tests/support/eventually.h"
#include "tests/support/screenshot.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb.h"
#include "tools/local-services/account_service.h"
#include "tools/local-services/native_ui_page.h"
#include "viewer/app/grant.h"

namespace qs::process_test {
namespace {

// A loopback port nothing listens on.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// Ends a client the test leaves running (a failed check ends it early).
struct EndAtExit {
  Child& child;
  ~EndAtExit() {
    if (!child.reaped()) (void)child.signal(SIGKILL);
  }
};

class ControlledClient : public testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.display().empty()) GTEST_SKIP() << xvfb_.why();
    ASSERT_EQ(::mkdir(dir_.path("control").c_str(), 0700), 0);
    socket_ = dir_.path("control/window");
    ASSERT_EQ(::mkdir(dir_.path("home").c_str(), 0700), 0);
  }

  // The client on a link whose realtime service refuses, its grant service
  // too (for the second attempt).
  Result<Child> start_client() {
    viewer::Grant g;
    g.device = "pc-1";
    g.name = "Desk";
    g.session = "11111111-2222-4333-8444-555555555555";
    g.channel = "channel-1";
    g.ticket = "ticket-secret";
    g.key = base64_encode(std::array<std::uint8_t, 32>{});
    g.realtime = viewer::Realtime{"http://127.0.0.1:" + std::to_string(closed_port()) + "/realtime", "anon"};
    g.platform = viewer::HostPlatform::linux;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe");
    const std::string line = viewer::grant::to_link(g) + "\n";
    (void)!::write(fds[1], line.data(), line.size());
    ::close(fds[1]);
    out_path_ = dir_.path("client.out");
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    SpawnOptions o;
    o.argv = {QS_CLIENT_PROGRAM, "--home-grant-stdin", "--bind", "127.0.0.1:0"};
    o.search_path = false;
    o.env = environment_with({{"HOME", dir_.path("home")},
                              {"NO_COLOR", "1"},
                              {"NO_AT_BRIDGE", "1"},
                              {"PULSE_SERVER", "unix:" + dir_.path("no-sound-server")},
                              {"QUILLSTONE_SESSION_STUN", ""},
                              {"QUILLSTONE_DISABLE_PORT_MAPPING", "1"},
                              {"QUILLSTONE_API", "http://127.0.0.1:" + std::to_string(closed_port())},
                              {"QUILLSTONE_TEST_CONTROL", socket_},
                              {"DISPLAY", xvfb_.display()}});
    o.fds = {{0, fds[0]}, {1, out}, {2, out}};
    auto child = spawn(o);
    ::close(fds[0]);
    ::close(out);
    return child;
  }

  std::string output() const {
    auto text = read_whole_file(out_path_);
    return text ? *text : std::string();
  }

  std::string ask(const std::string& verb, const std::string& argument = "") {
    auto answer = platform::linux_impl::ask_test_control(socket_, {verb, argument});
    return answer ? *answer : "(no answer: " + answer.error().to_string() + ")";
  }

  // The line of `list` that starts with `kind` and a space; empty if none.
  std::string shown(const std::string& kind) {
    const std::string list = "\n" + ask("list");
    const auto at = list.find("\n" + kind + " ");
    if (at == std::string::npos) return "";
    return list.substr(at + 1, list.find('\n', at + 1) - at - 1);
  }

  // The screen as it is now, kept where QS_KEEP_SCREENSHOTS says.
  void keep_screen(const char* name) {
    if (auto shot = test::screenshot(xvfb_.display()); shot && shot->lock()) {
      test::keep_screenshot(*shot, name);
      shot->unlock();
    }
  }

  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  test::Xvfb xvfb_;
  TempFolder dir_;
  std::string socket_;
  std::string out_path_;
};

TEST_F(ControlledClient, TheFailedConnectionsSheetIsAnsweredTryAgainThenClose) {
  auto child = start_client();
  ASSERT_TRUE(child) << child.error().to_string();
  const EndAtExit end{*child};
  ASSERT_TRUE(test::eventually([&] { return !shown("sheet").empty(); })) << ask("list") << output();
  const std::string sheet = shown("sheet");
  EXPECT_NE(sheet.find("Desk"), std::string::npos) << sheet;
  EXPECT_EQ(sheet.substr(sheet.size() - 16), "\tTry Again\tClose") << sheet;
  EXPECT_FALSE(shown("window").empty());
  keep_screen("window_control_sheet");

  EXPECT_EQ(ask("press", "Try Again"), "ok\n");
  // The second attempt fails too and its sheet comes back.
  ASSERT_TRUE(test::eventually([&] { return count(output(), "could not reach") >= 2 && !shown("sheet").empty(); }))
      << output();
  EXPECT_EQ(ask("press", "Close"), "ok\n");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->to_string() << output();
  EXPECT_EQ(count(output(), "window closed"), 1u) << output();
  EXPECT_FALSE(output().find("ticket-secret") != std::string::npos);
}

// The session page stand-in on the built-in page address: its fixed port.
TEST_F(ControlledClient, ThePagesChooseFilesBringsTheFilePanelAnsweredWithFilesOrCancelled) {
  auto service = local_services::AccountService::start(local_services::kNativeUiPort);
  ASSERT_TRUE(service) << service.error().to_string();
  auto page = local_services::NativeUiPage::install(**service);
  const std::string file = dir_.path("a file.txt");
  std::ofstream(file) << "some bytes";
  page->queue(R"({"type":"ready","v":1,"page":"window"})");
  page->queue(R"({"type":"action","action":{"name":"chooseFiles"}})");
  auto child = start_client();
  ASSERT_TRUE(child) << child.error().to_string();
  const EndAtExit end{*child};

  ASSERT_TRUE(test::eventually([&] { return !shown("panel").empty(); })) << ask("list") << output();
  EXPECT_EQ(shown("panel"), "panel Files to send to the remote computer (4 GB each, up to 20 files)");
  EXPECT_EQ(ask("panel", "choose " + platform::linux_impl::file_uri_of(dir_.path("missing"))).rfind("error: ", 0),
            0u);
  EXPECT_EQ(ask("panel", "choose " + platform::linux_impl::file_uri_of(file)), "ok\n");
  EXPECT_TRUE(test::eventually([&] { return shown("panel").empty(); }));

  page->queue(R"({"type":"action","action":{"name":"chooseFiles"}})");
  ASSERT_TRUE(test::eventually([&] { return !shown("panel").empty(); })) << ask("list");
  EXPECT_EQ(ask("panel", "cancel"), "ok\n");
  EXPECT_TRUE(test::eventually([&] { return shown("panel").empty(); }));

  ASSERT_TRUE(child->signal(SIGTERM));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->to_string() << output();
}

}  // namespace
}  // namespace qs::process_test
