// A recording window shell for tests: no window, every call that changes
// the window written down in order as one line ("connect_failed Could not
// reach the host.", "ui_present 1 (0, 0, 100, 50)"), queued work done at
// once, the screen and the answers of the home claim and of opening an
// address set by the test.
// `qs_run` calls `on_ready` and returns, as an event loop that ended at once
// (the window counts as running from then on).
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/session_menu.h"
#include "platform/window_shell.h"

namespace qs::platform::fake {

class RecordingWindowShell final : public WindowShell {
 public:
  struct Screen {
    double width = 0, height = 0, scale = 0, max_fps = 60;  // no screen
  };

  void qs_run(std::string_view title, OnReady on_ready, QSCallbacks callbacks) override {
    record("run " + std::string(title));
    {
      std::lock_guard lock(mu_);
      callbacks_ = callbacks;
    }
    if (on_ready) on_ready(callbacks.context);
    WindowCore* pending = nullptr;
    {
      std::lock_guard lock(mu_);
      running_ = true;
      pending = std::exchange(home_show_pending_, nullptr);
    }
    if (pending) pending->qs_rs_home_show();
  }
  void qs_alert(const char* text) override { record("alert " + std::string(text ? text : kDefaultAlertText)); }
  void qs_connect_failed(const char* text) override {
    record("connect_failed " + std::string(text ? text : kDefaultConnectFailedText));
  }
  void qs_quit() override {
    record("quit");
    QSCallbacks cb = callbacks();
    if (cb.on_closed) cb.on_closed(cb.context);
  }
  void qs_display_info(double* width, double* height, double* scale, double* max_fps) override {
    std::lock_guard lock(mu_);
    *width = screen_.width;
    *height = screen_.height;
    *scale = screen_.scale;
    *max_fps = screen_.max_fps;
  }
  void qs_set_overlay(const char* text) override {
    std::lock_guard lock(mu_);
    overlay_ = text ? text : "";
  }
  void qs_set_overlay_position(std::uint32_t corner) override {
    std::lock_guard lock(mu_);
    corner_ = overlay_corner(corner);
  }
  void qs_toggle_fullscreen() override {
    std::lock_guard lock(mu_);
    fullscreen_ = !fullscreen_;
  }
  bool qs_is_fullscreen() override {
    std::lock_guard lock(mu_);
    return fullscreen_;
  }
  void qs_video_size(double* width, double* height) override {
    std::lock_guard lock(mu_);
    *width = video_width_;
    *height = video_height_;
  }
  void qs_view_changed() override { record("view_changed"); }
  bool qs_open_url(const char* url) override {
    record("open_url " + std::string(url ? url : ""));
    std::lock_guard lock(mu_);
    return open_answer_;
  }
  void qs_open_accessibility() override { record("open_accessibility"); }
  std::int32_t qs_home_claim() override {
    record("home_claim");
    std::lock_guard lock(mu_);
    return claim_answer_;
  }
  void qs_home_visibility(bool visible) override { record(visible ? "home_visibility 1" : "home_visibility 0"); }

  void qs_page_pointer(std::int32_t kind, std::int32_t button, double x, double y) override {
    record(fmt::format("page_pointer {} {} {} {}", kind, button, x, y));
  }
  void qs_set_input(bool lock_mode, bool auto_mode, bool remote_cursor_shape) override {
    record(fmt::format("set_input {} {} {}", int(lock_mode), int(auto_mode), int(remote_cursor_shape)));
  }
  void qs_cancel_drag() override { record("cancel_drag"); }
  void qs_release_mouse() override { record("release_mouse"); }
  void qs_ui_start(const char* url) override { record("ui_start " + std::string(url ? url : "")); }
  void qs_ui_post(const char* json) override { record("ui_post " + std::string(json ? json : "")); }
  void qs_ui_present(std::int32_t mode, const NSRect* regions, std::uint32_t count) override {
    std::string line = fmt::format("ui_present {}", mode);
    for (std::uint32_t i = 0; regions && i < count; ++i)
      line += fmt::format(" ({}, {}, {}, {})", regions[i].x, regions[i].y, regions[i].width, regions[i].height);
    record(line);
  }
  void qs_ui_focus(bool to_page) override { record(fmt::format("ui_focus {}", int(to_page))); }
  void qs_ui_native(bool native) override { record(fmt::format("ui_native {}", int(native))); }
  std::int32_t qs_set_cursor(const std::uint8_t*, std::size_t png_len, bool visible, double hot_x, double hot_y,
                             double width, double height) override {
    record(fmt::format("set_cursor {} {} {} {} {} {}", png_len, int(visible), hot_x, hot_y, width, height));
    return 0;
  }
  std::int32_t qs_set_local_cursor(bool visible) override {
    record(fmt::format("set_local_cursor {}", int(visible)));
    return 0;
  }
  void qs_handle_show(const std::uint8_t*, std::size_t width, std::size_t height, double scale,
                      NSRect frame) override {
    record(fmt::format("handle_show {}x{} {} ({}, {}, {}, {})", width, height, scale, frame.x, frame.y, frame.width,
                       frame.height));
  }
  void qs_handle_hide() override { record("handle_hide"); }
  void qs_show_menu() override { record("show_menu"); }

  // Test side.
  void set_screen(Screen screen) {
    std::lock_guard lock(mu_);
    screen_ = screen;
  }
  void set_video_size(double width, double height) {
    std::lock_guard lock(mu_);
    video_width_ = width;
    video_height_ = height;
  }
  void set_open_answer(bool answer) {
    std::lock_guard lock(mu_);
    open_answer_ = answer;
  }
  void set_claim_answer(std::int32_t answer) {
    std::lock_guard lock(mu_);
    claim_answer_ = answer;
  }
  // Another home window asked this one to come forward: `core` hears it
  // at once while the window runs, else right after `on_ready`.
  void request_home_show(WindowCore& core) {
    {
      std::lock_guard lock(mu_);
      if (!running_) {
        home_show_pending_ = &core;
        return;
      }
    }
    core.qs_rs_home_show();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string overlay() const {
    std::lock_guard lock(mu_);
    return overlay_;
  }
  std::uint32_t overlay_position() const {
    std::lock_guard lock(mu_);
    return corner_;
  }
  QSCallbacks callbacks() const {
    std::lock_guard lock(mu_);
    return callbacks_;
  }

  // The session menu as the window would show it now (session_menu.h's
  // lines), check marks from `core` and full screen from this shell.
  std::vector<std::string> menu(WindowCore& core) {
    return menu_lines([&](std::uint32_t tag) { return tag == menu_tag::kFullScreen ? qs_is_fullscreen() : core.qs_rs_menu_checked(tag); });
  }
  // Chooses a menu item as the window's menu does; false for a tag that is
  // no item. The corner items set the overlay's corner before the core
  // hears; "Full screen" toggles it and the core is not told.
  bool choose_menu(std::uint32_t tag, WindowCore& core) {
    if (!find_menu_item(tag)) return false;
    const MenuChoice choice = menu_choice(tag, core.qs_rs_menu_checked(tag));
    if (choice.toggle_fullscreen) qs_toggle_fullscreen();
    if (choice.overlay_corner) qs_set_overlay_position(*choice.overlay_corner);
    const QSCallbacks cb = callbacks();
    if (choice.tell_core && cb.on_menu) cb.on_menu(cb.context, tag, choice.on);
    return true;
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  QSCallbacks callbacks_;
  Screen screen_;
  std::string overlay_;
  std::uint32_t corner_ = 0;
  bool fullscreen_ = false;
  double video_width_ = 0, video_height_ = 0;
  std::int32_t claim_answer_ = kHomeClaimed;
  bool running_ = false;
  WindowCore* home_show_pending_ = nullptr;
  bool open_answer_ = true;
};

}  // namespace qs::platform::fake
