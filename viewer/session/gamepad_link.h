// The window's `Connection` as the controller thread sees it: a session runs
// while the connection holds one, "gp" messages go out while its
// controller-input switch is on, and messages are queued through its input.
//
//   gamepads::start(std::make_shared<ConnectionPads>(connection));
#pragma once

#include <memory>
#include <utility>

#include "viewer/media/gamepads.h"
#include "viewer/session/connection.h"

namespace qs::viewer {

class ConnectionPads final : public gamepads::Link {
 public:
  explicit ConnectionPads(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  bool session_running() const override { return connection_->controller().has_value(); }
  bool controller_input() const override { return connection_->forward_gamepads(); }
  void input(protocol::InputMessage message) override { connection_->input(std::move(message)); }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace qs::viewer
