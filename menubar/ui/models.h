// The view models of the menu-bar app: plain values that describe the whole
// main window, the status menu and the actions every control carries. The
// presenter builds them from a snapshot; the views turn them into painted
// views. Equality is member by member, texts compared as Unicode texts
// (canonically equivalent texts are equal), so any visible change makes
// two models differ.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qs::menubar {

// What a control or status-menu item sends; the raw value is also the
// menu item's tag.
enum class UIAction {
  Open = 0,
  Connect,
  Dashboard,
  StartHost,
  StopHost,
  Diagnostics,
  Quit,
  SignIn,
  CancelLink,
  OpenLinkPage,
  UseCode,
  SignInInstead,
  Pair,
  Unlink,
  AllowScreen,
  AllowInput,
  ToggleLogin,
  Advanced,
  Update,
  CancelUpdate,
  LaterUpdate,
};
inline constexpr int kUIActionCount = 21;

// The action whose raw value is `raw`; none outside 0-20.
std::optional<UIAction> ui_action_from_raw(long long raw);
inline int raw_value(UIAction action) { return static_cast<int>(action); }

enum class Tone { Success, Warning, Error, Muted };
enum class ButtonKind { Primary, Secondary, Destructive };

// The raw values ("success", "primary", ...) and back; an unknown text
// gives none.
std::string_view raw_value(Tone tone);
std::string_view raw_value(ButtonKind kind);
std::optional<Tone> tone_from_raw(std::string_view text);
std::optional<ButtonKind> button_kind_from_raw(std::string_view text);

// Texts equal as Unicode texts: byte-equal, or equal after canonical
// decomposition.
bool same_text(std::string_view a, std::string_view b);
bool same_optional_text(const std::optional<std::string>& a, const std::optional<std::string>& b);

struct LineModel {
  Tone tone = Tone::Muted;
  std::string text;
  bool operator==(const LineModel& other) const;
};

struct LinkModel {
  std::string title;
  bool enabled = true;
  UIAction action = UIAction::Open;
  bool operator==(const LinkModel& other) const;
};

struct ButtonModel {
  std::string title;
  ButtonKind kind = ButtonKind::Primary;
  bool enabled = true;
  UIAction action = UIAction::Open;
  bool operator==(const ButtonModel& other) const;
};

// One card; an absent member leaves its element out.
struct CardModel {
  std::string role;  // "update", "this-computer", "account"
  std::string title;
  std::optional<LineModel> status;
  std::optional<LineModel> reach;
  std::optional<std::string> detail;
  std::optional<std::string> error;
  // Absent: no pairing-code row; present: whether the field and its
  // "Link" button are enabled.
  std::optional<bool> code_row;
  std::optional<LinkModel> link;
  std::optional<ButtonModel> button;
  bool operator==(const CardModel& other) const;
};

struct SetupRowModel {
  std::string label;
  bool ready = false;
  std::string status;  // "Allowed" or "Needed"
  std::string tooltip;
  std::optional<ButtonModel> button;
  bool operator==(const SetupRowModel& other) const;
};

struct WindowModel {
  std::optional<CardModel> update;
  CardModel this_computer;
  CardModel account;
  std::vector<SetupRowModel> setup;
  bool login = false;
  bool login_enabled = false;
  bool advanced_enabled = false;
  bool other_actions_enabled = false;
  std::optional<std::string> options_error;
  std::string version;
  std::string hint;
  bool operator==(const WindowModel& other) const;
};

// One entry of the status menu.
struct MenuStatus {
  std::string text;
  bool operator==(const MenuStatus& other) const;
};
struct MenuItem {
  std::string title;
  bool enabled = true;
  UIAction action = UIAction::Open;
  bool operator==(const MenuItem& other) const;
};
struct MenuSeparator {
  bool operator==(const MenuSeparator&) const { return true; }
};
using MenuEntry = std::variant<MenuStatus, MenuItem, MenuSeparator>;

}  // namespace qs::menubar
