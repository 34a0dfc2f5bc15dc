/*
 * Holds the session menu as one static tree and answers questions about it. session_menu builds
 * the tree on first use; tag lookup and the text listing both walk it recursively, and the listing
 * asks the lookup whether a command can carry a check mark. menu_choice works from the tag alone
 * and returns what the caller should do, without doing it.
 */
#include "platform/session_menu.h"

#include <algorithm>


namespace qs::platform {
namespace {

MenuItem command(std::string title, std::uint32_t tag, char key = 0) {
  return {MenuItem::Kind::command, std::move(title), tag, key, {}};
}
MenuItem submenu(std::string title, std::vector<MenuItem> items) {
  return {MenuItem::Kind::submenu, std::move(title), 0, 0, std::move(items)};
}
MenuItem separator() { return {MenuItem::Kind::separator, {}, 0, 0, {}}; }

// Depth first, in menu order; each submenu level adds two spaces to the indent.
void write_lines(const std::vector<MenuItem>& items, const std::function<bool(std::uint32_t)>& checked,
                 const std::string& indent, std::vector<std::string>& out) {
  for (const MenuItem& item : items) {
    switch (item.kind) {
      case MenuItem::Kind::separator:
        out.push_back(indent + "---");
        break;
      case MenuItem::Kind::hint:
        out.push_back(indent + "(" + item.title + ")");
        break;
      case MenuItem::Kind::submenu:
        out.push_back(indent + item.title + " >");
        write_lines(item.items, checked, indent + "  ", out);
        break;
      case MenuItem::Kind::command: {
        std::string box = "    ";
        // The box and its blank are both four characters wide, so titles line up. An empty checked
        // function counts as everything off.
        if (menu_item_checkable(item.tag)) box = checked && checked(item.tag) ? "[x] " : "[ ] ";
        std::string line = indent + box + item.title + " (" + std::to_string(item.tag) + ")";
        // Assumes a lowercase letter: 'f' is shown as 'F'.
        if (item.key) line += std::string(" ⌃⌥⇧") + char(item.key - 'a' + 'A');
        out.push_back(std::move(line));
        break;
      }
    }
  }
}

const MenuItem* find_in(const std::vector<MenuItem>& items, std::uint32_t tag) {
  for (const MenuItem& item : items) {
    // Separators, hints and submenus carry tag 0, so the kind test keeps a search for 0 from
    // finding them.
    if (item.kind == MenuItem::Kind::command && item.tag == tag) return &item;
    if (const MenuItem* found = find_in(item.items, tag)) return found;
  }
  return nullptr;
}

}  // namespace

const std::vector<MenuItem>& session_menu() {
  using namespace menu_tag;
  // Built once and then constant, so the item pointers find_menu_item returns stay valid between
  // calls.
  static const std::vector<MenuItem> items{
      command("Full screen", kFullScreen, 'f'),
      submenu("Resolution", {command("Auto", kResolutionAuto), command("Native", kResolutionNative),
                             command("1440p", kResolution1440), command("1080p", kResolution1080),
                             command("720p", kResolution720)}),
      command("Match your screen", kMatchScreen),
      separator(),
      command("Clipboard sync", kClipboardSync),
      command("Statistics overlay", kStatisticsOverlay, 'i'),
      submenu("Overlay position", {command("Top left", 20), command("Top right", 21), command("Bottom left", 22),
                                   command("Bottom right", 23)}),
      separator(),
      command("Disconnect", kDisconnect, 'q'),
      separator(),
      {MenuItem::Kind::hint, "Open this menu: ⌃⌥⇧S", 0, 0, {}},
  };
  return items;
}

MenuChoice menu_choice(std::uint32_t tag, bool checked) {
  using namespace menu_tag;
  MenuChoice choice;
  if (tag == kFullScreen) {
    choice.toggle_fullscreen = true;
    // Returns before tell_core is set, so the core does not hear of this one.
    return choice;
  }
  choice.tell_core = true;
  if (tag >= kOverlayTopLeft && tag <= kOverlayBottomRight) {
    // Tag 22 gives corner 2. Choosing a corner always reports on, even if it was already checked.
    choice.overlay_corner = tag - kOverlayTopLeft;
    choice.on = true;
  } else if (tag == kStatisticsOverlay || tag == kClipboardSync || tag == kMatchScreen) {
    // Statistics overlay while checked gives on = false. Other tags, such as the resolutions and
    // Disconnect, keep on = false whatever checked says.
    choice.on = !checked;  // these toggle
  }
  return choice;
}

bool menu_item_checkable(std::uint32_t tag) {
  const MenuItem* item = find_menu_item(tag);
  // Disconnect is an action with no state to show; tags that are not in the menu answer false too.
  return item && tag != menu_tag::kDisconnect;
}

bool menu_item_in_group(std::uint32_t tag) {
  using namespace menu_tag;
  // Compares ranges, 10 to 14 and 20 to 23, without looking in the menu, so a new tag inside
  // either range joins its group.
  return (tag >= kResolutionAuto && tag <= kResolutionNative) || (tag >= kOverlayTopLeft && tag <= kOverlayBottomRight);
}

std::vector<std::string> menu_lines(const std::function<bool(std::uint32_t)>& checked) {
  std::vector<std::string> out{kSessionMenuTitle};
  write_lines(session_menu(), checked, "  ", out);
  return out;
}

const MenuItem* find_menu_item(std::uint32_t tag) { return find_in(session_menu(), tag); }

std::pair<double, double> menu_popup_origin(NSRect button, double menu_width) {
  // With a 200-wide menu, a button at x 700 and 30 wide gives 530; one at x 50 would give -120 and
  // is held at 0.
  return {std::max(button.x + button.width - menu_width, 0.0), button.y + button.height + 4};
}

}  // namespace qs::platform
