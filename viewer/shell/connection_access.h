// The window's `Connection` as the shell's ConnectionPort: what the shell
// asks of the connection, answered by the connection that lives as long as
// the process, with the running session wrapped as a ControllerSession.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "viewer/exchange/exchange.h"
#include "viewer/session/connection.h"
#include "viewer/shell/controller_session.h"
#include "viewer/shell/ports.h"

namespace qs::viewer::shell {

// Forwards each call to the one Connection it shares ownership of and keeps no state of its own,
// so every answer is as current as the connection's. Most setters pass straight through, while the
// queries and disconnect turn the connection's optional results into the port's types.
class ConnectionAccess final : public ConnectionPort {
 public:
  // The pointer must not be null, as the methods dereference it without a check.
  explicit ConnectionAccess(std::shared_ptr<Connection> connection) : c_(std::move(connection)) {}

  // Null means no session runs. Each call makes a new wrapper, so two calls in one session give
  // different pointers.
  std::shared_ptr<SessionHandle> controller() override {
    auto running = c_->controller();
    if (!running) return nullptr;
    return std::make_shared<ControllerSession>(std::move(*running));
  }
  void store_preferences(const Preferences& preferences) override { c_->set_preferences(preferences); }
  void set_host_mute(bool on) override { c_->set_mute_host(on); }
  void set_prefer_h264(bool on) override { c_->set_prefer_h264(on); }
  void apply_stream_config(std::optional<bool> controllers) override { c_->apply_stream_config(controllers); }
  // None covers two cases: no grant yet, or a grant that names no platform.
  std::optional<std::string> host_platform() const override {
    const auto& grant = c_->grant();
    if (!grant || !grant->platform) return std::nullopt;
    return std::string(grant::platform_word(*grant->platform));
  }
  bool relay() const override { return c_->grant() && !c_->grant()->ice_servers.empty(); }
  void input(protocol::InputMessage message) override { c_->input(std::move(message)); }
  // None when the connection had nothing to end; an empty list when the ended session had no
  // exchange. Otherwise the transfers are read after the disconnect.
  std::optional<std::vector<TransferProgress>> disconnect() override {
    auto ended = c_->disconnect();
    if (!ended) return std::nullopt;
    if (!ended->exchange) return std::vector<TransferProgress>{};
    return ended->exchange->snapshot().transfers;
  }
  void close() override { c_->close(); }

  Connection& connection() { return *c_; }

 private:
  std::shared_ptr<Connection> c_;
};

}  // namespace qs::viewer::shell
