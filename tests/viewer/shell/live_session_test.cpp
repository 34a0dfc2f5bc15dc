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

#include "tests/support/env_guard.h"
#include "tests/support/shell_transcript.h"
#include "tests/viewer/main/account_agent.h"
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

class ShellOnLiveSession : public AccountAgentTest {
 protected:
  void SetUp() override {
    AccountAgentTest::SetUp();
    if (IsSkipped()) return;
    // The session in this process gathers on loopback only, maps no ports.
    env_.set("QUILLSTONE_SESSION_STUN", "");
    env_.set("QUILLSTONE_DISABLE_PORT_MAPPING", "1");
  }

  EnvGuard env_;
};

// What the page is told of a value, as the shell writes it.
std::string posted(viewer::bridge::ToUi message) { return "post " + message.json(); }

TEST_F(ShellOnLiveSession, ReadyBringsInitAndTheHostsStreamAndDisplays) {
  auto& host = start();
  ASSERT_TRUE(wait_joined()) << host.output();
  auto grant = this->grant();
  ASSERT_TRUE(grant) << grant.error().message();

  Runtime rt(2);
  auto connection = viewer::Connection::create(rt.executor(), *grant, viewer::connection::session_services(rt.context()));
  ConnectionAccess access(connection);
  test::TranscriptOptions options;
  options.connection = &access;
  options.full_posts = true;
  test::ShellTranscript t(options);

  viewer::Options session;
  session.bind = "127.0.0.1:0";
  session.max_fps = 30;
  session.auto_height = 360;
  session.max_height = 360;
  session.hevc = false;
  auto tap = std::make_shared<Tap>(std::make_shared<ShellSink>(t.shell()));
  connection->connect(session, tap);

  // The session runs and the host has told its stream and displays.
  ASSERT_TRUE(eventually([&] {
    const auto m = t.shell().model();
    return m.state == viewer::bridge::State::Connected && m.stream.max_bitrate_kbps && tap->monitors();
  }, 30s)) << tap->statuses() << host.output();
  const auto config_text = tap->config();
  const auto monitors = tap->monitors();
  ASSERT_TRUE(!config_text.empty() && monitors);
  ASSERT_FALSE(monitors->empty());

  // The page comes up: init first, then the snapshot in its order.
  const std::string out = t.run(R"(page {"type":"ready","v":1,"page":"live"}
flush)");
  if (std::getenv("QS_PRINT_TRANSCRIPTS")) std::cout << out;
  const std::string displays_line = posted(viewer::bridge::to_ui::Displays{*monitors});

  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(out.substr(at, end - at));
  const auto index = [&](std::string_view prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind(prefix, 0) == 0) return i;
    return lines.size();
  };
  const std::size_t order[] = {index(R"(post {"type":"init","v":1,)"), index(R"(post {"type":"view",)"),
                               index(R"(post {"type":"stream",)"), index(displays_line), index(R"(post {"type":"runtime",)"),
                               index("window native_ui false")};
  for (std::size_t i = 0; i < std::size(order); ++i) EXPECT_LT(order[i], lines.size()) << i << "\n" << out;
  for (std::size_t i = 1; i < std::size(order); ++i) EXPECT_LT(order[i - 1], order[i]) << i << "\n" << out;
  // The stream carries the host's stream configuration, key by key.
  const auto stream = protocol::JsonValue::parse(lines[order[2]].substr(5))["stream"];
  const auto config_json = protocol::JsonValue::parse(config_text);
  for (const char* key : {"localCursor", "adaptiveResolution", "allDisplays", "displayResize", "maxBitrateKbps",
                          "controllers", "hostMute", "edition"})
    EXPECT_EQ(stream[key], config_json.value(key, protocol::JsonValue())) << key << "\n" << lines[order[2]];
  // The init names the state the session is in: connected.
  EXPECT_NE(lines[order[0]].find(R"("state":"connected")"), std::string::npos) << lines[order[0]];
  EXPECT_EQ(t.shell().model().displays, *monitors);

  // A closed window ends the session.
  connection->close();
  EXPECT_FALSE(connection->controller());
  rt.stop();
}

}  // namespace
}  // namespace qs::process_test
