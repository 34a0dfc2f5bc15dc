// The running session's `Controller` as the shell's SessionHandle: the
// adapter the window's connection hands to the shell while a session runs.
#pragma once

#include <memory>

#include "viewer/session/state.h"
#include "viewer/shell/ports.h"

namespace qs::viewer::shell {

class ControllerSession final : public SessionHandle {
 public:
  explicit ControllerSession(Controller controller) : c_(std::move(controller)) {}
  void set_preferences(const Preferences& preferences) override { c_.set_preferences(preferences); }
  bool select_monitor(displays::Choice choice) override { return c_.select_monitor(choice); }
  void set_video_codec(bool h264) override { c_.set_video_codec(h264); }
  bool can_switch_codec() const override { return c_.options.hevc; }
  void set_host_mute(bool on) override {
    if (c_.quality) c_.quality->mute_host.store(on);
  }
  bool host_can_mute() const override { return c_.quality && c_.quality->host_mute_supported.load(); }
  bool send_control(protocol::ControlMessage message) override { return c_.control.send(std::move(message)); }
  std::shared_ptr<Exchange> exchange() const override { return c_.exchange; }

 private:
  Controller c_;
};

}  // namespace qs::viewer::shell
