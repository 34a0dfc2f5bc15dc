// A window's `Connection` in this process against `quillstone-host run` on
// loopback: the host started and joined, a fresh grant from the account
// stand-in, the connection with the program's session services, sessions
// gathering on loopback only without port mapping (`small_loopback_options`
// asks for a picture that decodes quickly).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "tests/support/env_guard.h"
#include "tests/viewer/main/account_agent.h"
#include "tests/viewer/session/host_grant.h"
#include "viewer/session/connection.h"

namespace qs::process_test {

class WindowConnectionTest : public AccountAgentTest {
 protected:
  void SetUp() override {
    AccountAgentTest::SetUp();
    if (IsSkipped()) return;
    env_.set("QUILLSTONE_SESSION_STUN", "");
    env_.set("QUILLSTONE_DISABLE_PORT_MAPPING", "1");
  }
  void TearDown() override {
    // A closed window ends the session; nothing reaches its sink after.
    if (connection_) connection_->close();
    rt_.stop();
    AccountAgentTest::TearDown();
  }

  // Starts the host with `env` (and `more_fds`), waits until it joined and
  // makes the window's connection.
  void open_connection(Env env = {}, std::vector<std::pair<int, int>> more_fds = {}) {
    auto& host = start(std::move(env), std::move(more_fds));
    ASSERT_TRUE(wait_joined()) << host.output();
    auto grant = this->grant();
    ASSERT_TRUE(grant) << grant.error().message();
    connection_ =
        viewer::Connection::create(rt_.executor(), *grant, viewer::connection::session_services(rt_.context()));
  }

  EnvGuard env_;
  Runtime rt_{2};
  std::shared_ptr<viewer::Connection> connection_;
};

}  // namespace qs::process_test
