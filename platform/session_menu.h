// The window's session menu as data: its items in order (titles, tags,
// Control-Option-Shift key equivalents, submenus, separators and the
// disabled hint), what choosing an item does, and the menu written out as
// lines with its check marks. The GTK window pops it up from its menu
// button; the recording shell lists it and chooses from it.
//
// Choosing an item sends its tag to the core's `on_menu` callback, except
// "Full screen", which the window does alone. The check marks come from the
// core (`WindowCore::qs_rs_menu_checked`), "Full screen"'s from the window.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "platform/window_shell.h"

namespace qs::platform {

namespace menu_tag {
inline constexpr std::uint32_t kFullScreen = 1;
inline constexpr std::uint32_t kStatisticsOverlay = 3;
inline constexpr std::uint32_t kResolutionAuto = 10;
inline constexpr std::uint32_t kResolution720 = 11;
inline constexpr std::uint32_t kResolution1080 = 12;
inline constexpr std::uint32_t kResolution1440 = 13;
inline constexpr std::uint32_t kResolutionNative = 14;
inline constexpr std::uint32_t kOverlayTopLeft = 20;  // to 23: the overlay's corner 0 to 3
inline constexpr std::uint32_t kOverlayBottomRight = 23;
inline constexpr std::uint32_t kClipboardSync = 30;
inline constexpr std::uint32_t kMatchScreen = 31;
inline constexpr std::uint32_t kDisconnect = 50;
// Not menu items: the key monitor's paste and copy shortcuts, the
// connection-failed sheet's "Try Again", the menu shortcut.
inline constexpr std::uint32_t kPasteShortcut = 60;
inline constexpr std::uint32_t kCopyShortcut = 61;
inline constexpr std::uint32_t kTryAgain = 70;
inline constexpr std::uint32_t kMenuShortcut = 80;
}  // namespace menu_tag

struct MenuItem {
  enum class Kind { command, submenu, separator, hint };
  Kind kind = Kind::command;
  std::string title;
  std::uint32_t tag = 0;  // commands only
  char key = 0;           // key equivalent with Control, Option and Shift; 0 for none
  std::vector<MenuItem> items;  // a submenu's
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// The session menu ("Session"), top level in order.
inline constexpr const char* kSessionMenuTitle = "Session";
const std::vector<MenuItem>& session_menu();

// What choosing the item `tag` does, given whether it is checked now.
struct MenuChoice {
  bool toggle_fullscreen = false;              // the window alone; the core is not told
  std::optional<std::uint32_t> overlay_corner;  // set and laid out before the core hears
  bool tell_core = false;                       // on_menu(tag, on)
  bool on = false;
  friend bool operator==(const MenuChoice&, const MenuChoice&) = default;
};
MenuChoice menu_choice(std::uint32_t tag, bool checked);

// Whether an item shows a check mark at all (it may be off), and whether
// it belongs to a group of which one is chosen (drawn as a radio item).
bool menu_item_checkable(std::uint32_t tag);
bool menu_item_in_group(std::uint32_t tag);

// The menu as lines, submenus indented by two spaces: "[x] Statistics
// overlay (3) ⌃⌥⇧I", "[ ] Disconnect (50) ⌃⌥⇧Q", "Resolution >", "---",
// "(Open this menu: ⌃⌥⇧S)" for the disabled hint. Items without a check
// mark have "    " in place of the box.
std::vector<std::string> menu_lines(const std::function<bool(std::uint32_t)>& checked);

// The item of a tag, searched through the submenus; none for other tags.
const MenuItem* find_menu_item(std::uint32_t tag);

// Where the popped-up menu's top left goes (page coordinates): its right
// edge at the menu button's, 4 points below the button, never left of the
// content's left edge.
std::pair<double, double> menu_popup_origin(NSRect button, double menu_width);

}  // namespace qs::platform
