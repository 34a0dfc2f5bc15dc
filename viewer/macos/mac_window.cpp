/*
 * Carries out requests on the macOS window by forwarding them through app_: to the window shell
 * for what is seen, to Input for held keys and buttons, and to the connection for the host. Key
 * messages have two routes: Input::input remaps their codes as the settings say, while
 * connection().input is called directly where that remapping must not apply. Moving the keyboard
 * to the interface and quitting both release held input first, so that nothing stays down on the
 * host. The overlay is changed and shown under overlay_mu.
 */
#include "viewer/macos/mac_window.h"

#include <cstdlib>
#include <set>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/window_shell.h"
#include "viewer/macos/app.h"
#include "viewer/macos/log_target.h"
#include "viewer/shell/held_input.h"

namespace qs::viewer::macos {
namespace {

// The shell takes C strings, which end at the first NUL. Callers refuse such a text whole rather
// than pass on a shortened one.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

platform::NSRect ns_rect(const bridge::PixelRect& r) { return {r.x, r.y, r.width, r.height}; }

// A missing setting, or one that is not a boolean, counts as false.
bool bool_setting(const Viewer& viewer, std::string_view key) {
  const auto* v = viewer.find(key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

std::vector<std::string> path_list(std::string_view text) {
  std::vector<std::string> paths;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // A carriage return is dropped only in front of a newline. "a\r\nb\r" gives "a" and "b\r",
    // since the last line has no newline after it.
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) paths.emplace_back(line);
    // Steps past the newline; after the last line this exceeds the size and ends the loop. Empty
    // text makes one pass and yields no paths.
    at = end + 1;
  }
  return paths;
}

void MacWindow::post(std::string_view text) {
  if (has_nul(text)) return;
  app_.window_shell().qs_ui_post(std::string(text).c_str());
}

void MacWindow::present(const shell::Presence& presence) {
  using Kind = shell::Presence::Kind;
  if (presence.kind == Kind::Hidden) return app_.window_shell().qs_ui_present(platform::kUiHidden, nullptr, 0);
  if (presence.kind == Kind::Whole) return app_.window_shell().qs_ui_present(platform::kUiWhole, nullptr, 0);
  std::vector<platform::NSRect> regions;
  regions.reserve(presence.regions.size());
  for (const auto& r : presence.regions) regions.push_back(ns_rect(r));
  app_.window_shell().qs_ui_present(platform::kUiRegions, regions.data(), static_cast<std::uint32_t>(regions.size()));
}

void MacWindow::handle(const std::optional<shell::HandlePlacement>& placement) {
  if (!placement) return app_.window_shell().qs_handle_hide();
  // The image is a local, so its pixels are valid for the shell only until this method returns.
  const handle::Image image = handle::render(placement->look);
  app_.window_shell().qs_handle_show(image.pixels.data(), image.width, image.height, placement->look.scale,
                                     ns_rect(placement->rect));
}

void MacWindow::animate_handle() { app_.window_shell().qs_handle_tick(); }

void MacWindow::focus_stream() {
  QS_INFO(kWindowLog, "keyboard: back to the stream");
  app_.window_shell().qs_ui_focus(false);
}

void MacWindow::focus_ui() {
  QS_INFO(kWindowLog, "keyboard: to the interface");
  // Keys are let go on the host before the interface takes the keyboard.
  app_.input().release_all();
  app_.window_shell().qs_ui_focus(true);
}

void MacWindow::toggle_fullscreen() { app_.window_shell().qs_toggle_fullscreen(); }

void MacWindow::open_system_key_settings() { app_.window_shell().qs_open_accessibility(); }

void MacWindow::quit() {
  // The ups have to go out before the connection closes, and the settings are saved before the app
  // is told to quit.
  app_.input().release_all();
  app_.shell().save_now();
  app_.connection().close();
  app_.quit_later();
}

void MacWindow::reconnect() { app_.connect(); }

void MacWindow::open_url(std::string_view url) {
  if (has_nul(url)) return;
  (void)app_.window_shell().qs_open_url(std::string(url).c_str());
}

void MacWindow::app_update() {
  if (!app_.window_shell().qs_open_url("quillstone-host://update"))
    QS_WARN(kWindowLog, "could not open the app's update window");
}

void MacWindow::home_visibility(bool show) { app_.window_shell().qs_home_visibility(show); }

std::vector<std::string> MacWindow::choose_files() {
  char* chosen = app_.window_shell().qs_choose_files();
  if (!chosen) return {};
  // path_list copies each path into its own string, so the shell's buffer can be freed right
  // after. A null result gives an empty list and needs no freeing.
  auto paths = path_list(utf8_lossy(chosen));
  platform::qs_free_bytes(chosen);
  return paths;
}

void MacWindow::release_keys() {
  app_.input().release_all();
  // Lifts the modifiers by their own names, whether or not Input holds them. Going through
  // Input::input could rename a code and leave the real one down.
  for (const auto code : kModifierCodes)
    app_.connection().input(protocol::InputMessage{protocol::input::KeyUp{std::string(code), ""}});
}

void MacWindow::resync_input() {
  // The held names are from before remapping, so held_input is given the mapping as well, and its
  // messages go straight to the connection instead of through the remap in Input::input.
  const auto held = app_.input().held_keys();
  const auto buttons = app_.input().held_buttons();
  const auto messages = shell::held_input(std::set<std::string>(held.begin(), held.end()),
                                          std::vector<std::uint8_t>(buttons.begin(), buttons.end()),
                                          app_.input().remapping().first, app_.input().remapping().second);
  for (const auto& m : messages) app_.connection().input(m);
}

void MacWindow::press_keys(const std::vector<std::string>& codes) {
  // Presses in order and releases in reverse, so MetaLeft, KeyC lifts KeyC first. The codes are
  // remapped but never enter Input's held set, so release_all would not lift them.
  for (const auto& code : codes) app_.input().input(protocol::InputMessage{protocol::input::KeyDown{code, ""}});
  for (auto it = codes.rbegin(); it != codes.rend(); ++it)
    app_.input().input(protocol::InputMessage{protocol::input::KeyUp{*it, ""}});
}

void MacWindow::release_mouse() {
  app_.input().release_buttons();
  app_.window_shell().qs_release_mouse();
}

void MacWindow::input_settings(const Viewer& viewer) {
  apply_input_settings(app_.input(), app_.window_shell(), &viewer);
}

void MacWindow::native_ui(bool on) {
  app_.window_shell().qs_ui_native(on);
  if (!on) return;
  // show_overlay is called with overlay_mu held, here and in native_overlay, where the lock also
  // covers the change to visible.
  std::lock_guard lock(app_.overlay_mu());
  app_.show_overlay();
}

void MacWindow::native_overlay(const Viewer& viewer) {
  app_.window_shell().qs_set_overlay_position(static_cast<std::uint32_t>(viewer.overlay_corner()));
  std::lock_guard lock(app_.overlay_mu());
  app_.overlay().visible = bool_setting(viewer, "statsOverlay");
  app_.show_overlay();
}

void MacWindow::native_menu() { app_.window_shell().qs_show_menu(); }

void MacWindow::page_pointer(bridge::PointerKind kind, std::int16_t button, double x, double y) {
  app_.window_shell().qs_page_pointer(static_cast<std::int32_t>(kind), button, x, y);
}

void MacWindow::page_wheel(double dx, double dy) {
  // Enters below on_wheel, so the view's zoom and pan are not offered these deltas.
  app_.input().input(protocol::InputMessage{protocol::input::Wheel{dx, dy}});
}

void MacWindow::view_changed() { app_.window_shell().qs_view_changed(); }

}  // namespace qs::viewer::macos
