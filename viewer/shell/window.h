// What the shell asks of its platform window, and the process-wide
// switches its settings write. The window layer implements `Window`; every
// operation is called on the main thread. The shell keeps no reference to a
// window: operations that need one take it as an argument.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "viewer/app/viewer_settings.h"
#include "viewer/media/handle.h"
#include "viewer/shell/from_ui.h"

namespace qs::viewer {

namespace pacing {
// Show pictures at display refreshes.
extern std::atomic<bool> EVEN;
// Extra presentation delay in microseconds; all ones when none is measured.
extern std::atomic<std::uint64_t> EXTRA_US;
}  // namespace pacing

}  // namespace qs::viewer

namespace qs::viewer::shell {

// Which parts of the window the page covers.
struct Presence {
  enum class Kind : std::uint8_t { Hidden, Regions, Whole };
  Kind kind = Kind::Hidden;
  std::vector<bridge::PixelRect> regions;
  friend bool operator==(const Presence&, const Presence&) = default;
};

// Where the toolbar tab is shown (window points from the top left of the
// content area), how it looks, and whether the pointer dwells in the zone.
struct HandlePlacement {
  bridge::PixelRect rect;
  HandleLook look;
  bool dwelling = false;
  friend bool operator==(const HandlePlacement&, const HandlePlacement&) = default;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void post(std::string_view text) = 0;
  virtual void present(const Presence& presence) = 0;
  virtual void handle(const std::optional<HandlePlacement>& placement) = 0;
  virtual void animate_handle() = 0;
  virtual void focus_stream() = 0;
  virtual void focus_ui() = 0;
  virtual void toggle_fullscreen() = 0;
  virtual void open_system_key_settings() = 0;
  virtual void quit() = 0;
  virtual void reconnect() = 0;
  virtual void open_url(std::string_view url) = 0;
  virtual void app_update() = 0;
  virtual void home_visibility(bool show) = 0;
  virtual std::vector<std::string> choose_files() = 0;
  virtual void release_keys() = 0;
  virtual void resync_input() = 0;
  virtual void press_keys(const std::vector<std::string>& codes) = 0;
  virtual void release_mouse() = 0;
  virtual void input_settings(const Viewer& viewer) = 0;
  virtual void native_ui(bool on) = 0;
  virtual void native_overlay(const Viewer& viewer) = 0;
  virtual void native_menu() = 0;
  virtual void page_pointer(bridge::PointerKind kind, std::int16_t button, double x, double y) = 0;
  virtual void page_wheel(double dx, double dy) = 0;
  virtual void view_changed() = 0;
};

}  // namespace qs::viewer::shell
