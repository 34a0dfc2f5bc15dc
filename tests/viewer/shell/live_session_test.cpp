// The shell on a live session: `quillstone-host run` (synthetic display) on
// loopback, a grant from the account stand-in, the real `Connection` with the
// program's session services behind `ConnectionAccess`, and the session's
// events passed to the shell. A transcript then plays the page: `ready`
// brings `init` and the snapshot, whose "stream" and "displays" are the
// host's own stream configuration and monitor list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/shell_transcript.h"
#include "tests/viewer/main/window_connection.h"
#include "viewer/session/connection.h"
#include "viewer/shell/connection_access.h"
#include "viewer/shell/session_sink.h"

namespace qs::process_test {
namespace {

using viewer::shell::ConnectionAccess;
using viewer::shell::ShellSink;

// Keeps the host's stream configuration and monitor list, and the status
// events' names, then passes everything on.
class Tap final : public viewer::Sink {
 public:
  explicit Tap(std::shared_ptr<viewer::Sink> next) : next_(std::move(next)) {}
  void frame(viewer::Frame frame) override { next_->frame(std::move(frame)); }
  void status(viewer::Status status) override {
    {
      std::lock_guard lock(mu_);
      statuses_.emplace_back(viewer::status_name(status));
    }
    next_->status(std::move(status));
  }
  void control(const protocol::ControlMessage& message) override {
    {
      std::lock_guard lock(mu_);
      if (std::holds_alternative<protocol::control::StreamConfig>(message)) {
        config_.clear();
        message.serialize(config_);
      }
      if (const auto* m = std::get_if<protocol::control::Monitors>(&message)) monitors_ = m->list;
    }
    next_->control(message);
  }
  void connect_failed(std::string_view reason) override {
    {
      std::lock_guard lock(mu_);
      statuses_.push_back("failed: " + std::string(reason));
    }
    next_->connect_failed(reason);
  }

  // The last stream configuration as the host's JSON text (empty before one).
  std::string config() const {
    std::lock_guard lock(mu_);
    return config_;
  }
  std::optional<std::vector<protocol::MonitorInfo>> monitors() const {
    std::lock_guard lock(mu_);
    return monitors_;
  }
  std::string statuses() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& s : statuses_) out += s + " ";
    return out;
  }

 private:
  std::shared_ptr<viewer::Sink> next_;
  mutable std::mutex mu_;
  std::string config_;
  std::optional<std::vector<protocol::MonitorInfo>> monitors_;
  std::vector<std::string> statuses_;
};

// The lines of a transcript, and the index of the first line starting
// with a text (the line count when none does).
struct Lines {
  explicit Lines(const std::string& out) {
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
      all.push_back(out.substr(at, end - at));
  }
  std::size_t index(std::string_view prefix) const {
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].rfind(prefix, 0) == 0) return i;
    return all.size();
  }
  std::vector<std::string> all;
};

class ShellOnLiveSession : public WindowConnectionTest {
 protected:
  void SetUp() override {
    WindowConnectionTest::SetUp();
    if (IsSkipped()) return;
    open_connection();
    if (HasFatalFailure()) return;
    access_ = std::make_unique<ConnectionAccess>(connection_);
    test::TranscriptOptions options;
    options.connection = access_.get();
    options.full_posts = true;
    shell_ = std::make_unique<test::ShellTranscript>(options);
  }
  void TearDown() override {
    // A closed window ends the session; nothing reaches the shell after.
    if (connection_) {
      connection_->close();
      EXPECT_FALSE(connection_->controller());
    }
    WindowConnectionTest::TearDown();
  }

  // Starts the session and waits until it runs and the host has told its
  // stream configuration and monitor list.
  void connect() {
    tap_ = std::make_shared<Tap>(std::make_shared<ShellSink>(shell_->shell()));
    connection_->connect(small_loopback_options(), tap_);
    ASSERT_TRUE(eventually([&] {
      const auto m = shell_->shell().model();
      return m.state == viewer::bridge::State::Connected && m.stream.max_bitrate_kbps && !tap_->config().empty() &&
             tap_->monitors() && !tap_->monitors()->empty();
    }, 30s)) << tap_->statuses() << host_->output();
  }

  // The "stream" line carries the host's stream configuration, key by key.
  void expect_host_stream(const std::string& line) {
    const auto stream = protocol::JsonValue::parse(line.substr(5))["stream"];
    const auto config = protocol::JsonValue::parse(tap_->config());
    for (const char* key : {"localCursor", "adaptiveResolution", "allDisplays", "displayResize", "maxBitrateKbps",
                            "controllers", "hostMute", "edition"})
      EXPECT_EQ(stream[key], config.value(key, protocol::JsonValue())) << key << "\n" << line;
  }
  std::string displays_line() { return "post " + viewer::bridge::ToUi(viewer::bridge::to_ui::Displays{*tap_->monitors()}).json(); }

  std::string run(std::string_view script) {
    const std::string out = shell_->run(script);
    if (std::getenv("QS_PRINT_TRANSCRIPTS")) std::cout << out;
    return out;
  }

  std::unique_ptr<ConnectionAccess> access_;
  std::unique_ptr<test::ShellTranscript> shell_;
  std::shared_ptr<Tap> tap_;
};

TEST_F(ShellOnLiveSession, ReadyBringsInitAndTheHostsStreamAndDisplays) {
  connect();
  if (HasFatalFailure()) return;
  // The page comes up: init first, then the snapshot in its order.
  const std::string out = run(R"(page {"type":"ready","v":1,"page":"live"}
flush)");
  const Lines lines(out);
  const std::size_t order[] = {lines.index(R"(post {"type":"init","v":1,)"), lines.index(R"(post {"type":"view",)"),
                               lines.index(R"(post {"type":"stream",)"), lines.index(displays_line()),
                               lines.index(R"(post {"type":"runtime",)"), lines.index("window native_ui false")};
  for (std::size_t i = 0; i < std::size(order); ++i) EXPECT_LT(order[i], lines.all.size()) << i << "\n" << out;
  for (std::size_t i = 1; i < std::size(order); ++i) EXPECT_LT(order[i - 1], order[i]) << i << "\n" << out;
  if (HasFailure()) return;
  expect_host_stream(lines.all[order[2]]);
  // The init names the state the session is in: connected.
  EXPECT_NE(lines.all[order[0]].find(R"("state":"connected")"), std::string::npos) << lines.all[order[0]];
  EXPECT_EQ(shell_->shell().model().displays, *tap_->monitors());
}

TEST_F(ShellOnLiveSession, AReadyPageHearsTheSessionAsItStarts) {
  // The page is up before the session starts (the window loads it first).
  run(R"(page {"type":"ready","v":1,"page":"live"})");
  connect();
  if (HasFatalFailure()) return;
  // The host's monitors may follow its stream configuration by a moment.
  std::string out;
  (void)eventually([&] {
    out += run("flush");
    return out.find(displays_line()) != std::string::npos;
  });
  const Lines lines(out);
  // The states in order, then the host's stream and displays after the
  // stream was reset for the new session.
  const std::size_t order[] = {lines.index(R"(post {"type":"state","state":"signaling",)"),
                               lines.index(R"(post {"type":"state","state":"connecting",)"),
                               lines.index(R"(post {"type":"state","state":"connected",)")};
  for (std::size_t i = 0; i < std::size(order); ++i) EXPECT_LT(order[i], lines.all.size()) << i << "\n" << out;
  for (std::size_t i = 1; i < std::size(order); ++i) EXPECT_LT(order[i - 1], order[i]) << i << "\n" << out;
  const std::size_t stream = lines.index(R"(post {"type":"stream",)");
  const std::size_t displays = lines.index(displays_line());
  ASSERT_LT(stream, lines.all.size()) << out;
  EXPECT_LT(displays, lines.all.size()) << out;
  EXPECT_GT(stream, order[0]) << out;
  expect_host_stream(lines.all[stream]);
  EXPECT_NE(out.find(R"(post {"type":"log","level":"info","message":"Host stream: up to )"), std::string::npos) << out;
}

}  // namespace
}  // namespace qs::process_test

namespace qs::process_test {
namespace {

// The user's disconnect ends the session but keeps the window's connection:
// the page hears "closed", the connection holds no session, and a later
// connect (the page's reconnect) brings a new session up.
TEST_F(ShellOnLiveSession, DisconnectClosesAndAReconnectConnectsAgain) {
  // This window's connection asks the account stand-in for a fresh grant
  // when it connects again.
  connection_->close();
  auto grant = this->grant();
  ASSERT_TRUE(grant) << grant.error().message();
  auto services = viewer::connection::session_services(rt_.context());
  services.reconnect_grant = [this](std::string_view) -> Result<viewer::Grant> {
    auto fresh = this->grant();
    if (!fresh) return fail(Error(fresh.error().message()));
    return std::move(*fresh);
  };
  connection_ = viewer::Connection::create(rt_.executor(), *grant, std::move(services));
  access_ = std::make_unique<ConnectionAccess>(connection_);
  test::TranscriptOptions options;
  options.connection = access_.get();
  options.full_posts = true;
  shell_ = std::make_unique<test::ShellTranscript>(options);
  connect();
  if (HasFatalFailure()) return;
  run(R"(page {"type":"ready","v":1,"page":"live"}
flush)");
  const std::string out = run("disconnect\nflush");
  EXPECT_NE(out.find(R"(post {"type":"state","state":"closed","reason":null,"detail":null})"), std::string::npos)
      << out;
  EXPECT_NE(out.find("window release_keys\nwindow release_mouse\n"), std::string::npos) << out;
  EXPECT_FALSE(connection_->controller());
  EXPECT_TRUE(shell_->shell().transfer_stop()->load());
  ASSERT_FALSE(connection_->closed());
  connect();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(connection_->controller());
}

}  // namespace
}  // namespace qs::process_test
