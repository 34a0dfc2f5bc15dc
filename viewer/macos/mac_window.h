// The shell's window on the window shell: each `shell::Window` operation
// either calls the window shell's flat interface or acts on the app record
// (its input held on the host, its connection, its overlay). Main thread
// only; it owns nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "viewer/shell/window.h"

namespace qs::viewer::macos {

class App;

// The paths of a chooser's or a drop's answer: one a line ("\r\n" as
// "\n"), empty lines skipped.
std::vector<std::string> path_list(std::string_view text);

// The modifier keys let go on the host by `release_keys`, in order.
inline constexpr std::string_view kModifierCodes[] = {"ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight",
                                                      "AltLeft",   "AltRight",   "MetaLeft",    "MetaRight"};

class MacWindow final : public shell::Window {
 public:
  explicit MacWindow(App& app) : app_(app) {}

  void post(std::string_view text) override;
  void present(const shell::Presence& presence) override;
  void handle(const std::optional<shell::HandlePlacement>& placement) override;
  void animate_handle() override;
  void focus_stream() override;
  void focus_ui() override;
  void toggle_fullscreen() override;
  void open_system_key_settings() override;
  void quit() override;
  void reconnect() override;
  void open_url(std::string_view url) override;
  void app_update() override;
  void home_visibility(bool show) override;
  std::vector<std::string> choose_files() override;
  void release_keys() override;
  void resync_input() override;
  void press_keys(const std::vector<std::string>& codes) override;
  void release_mouse() override;
  void input_settings(const Viewer& viewer) override;
  void native_ui(bool on) override;
  void native_overlay(const Viewer& viewer) override;
  void native_menu() override;
  void page_pointer(bridge::PointerKind kind, std::int16_t button, double x, double y) override;
  void page_wheel(double dx, double dy) override;
  void view_changed() override;

 private:
  App& app_;
};

}  // namespace qs::viewer::macos
