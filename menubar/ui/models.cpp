/*
 * Converts the action, tone and button-kind enums to and from raw numbers and names, and decides
 * when two view models count as equal. Names are found by position in two tables, so both
 * directions rely on the same order. The model comparisons nest: a window compares its cards and
 * rows, these compare their lines, links and buttons, and visible texts end up in same_text.
 * Nothing here keeps state between calls.
 */
#include "menubar/ui/models.h"

#include <glib.h>

#include <array>
#include <memory>

namespace qs::menubar {

namespace {

// The index is the enum value, so both tables must follow the declaration order in models.h:
// Tone::Error is 2 and gives "error". Reordering only one side would mislabel values without a
// compile error.
constexpr std::array<std::string_view, 4> kToneNames = {"success", "warning", "error", "muted"};
constexpr std::array<std::string_view, 3> kKindNames = {"primary", "secondary", "destructive"};

// g_utf8_normalize hands over memory that must be released with g_free, not delete.
struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
using GString = std::unique_ptr<gchar, GFreeDeleter>;

template <typename T>
bool same_optional(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Here both are present or both absent, so an empty `a` means both are empty and equal.
  return !a || *a == *b;
}

}  // namespace

std::optional<UIAction> ui_action_from_raw(long long raw) {
  // Checked before the cast so that the result is always a declared action: 20 gives LaterUpdate,
  // while -1 and 21 give none. A new action needs kUIActionCount raised too.
  if (raw < 0 || raw >= kUIActionCount) return std::nullopt;
  return static_cast<UIAction>(raw);
}

std::string_view raw_value(Tone tone) { return kToneNames[static_cast<std::size_t>(tone)]; }
std::string_view raw_value(ButtonKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::optional<Tone> tone_from_raw(std::string_view text) {
  for (std::size_t i = 0; i < kToneNames.size(); ++i)
    if (kToneNames[i] == text) return static_cast<Tone>(i);
  return std::nullopt;
}

std::optional<ButtonKind> button_kind_from_raw(std::string_view text) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == text) return static_cast<ButtonKind>(i);
  return std::nullopt;
}

bool same_text(std::string_view a, std::string_view b) {
  // Saves the two allocations below for identical texts, the usual case when a model is rebuilt
  // unchanged.
  if (a == b) return true;
  // Canonical decomposition; a text that is no valid UTF-8 gives nothing
  // and then only equals itself byte for byte.
  GString na(g_utf8_normalize(a.data(), static_cast<gssize>(a.size()), G_NORMALIZE_NFD));
  GString nb(g_utf8_normalize(b.data(), static_cast<gssize>(b.size()), G_NORMALIZE_NFD));
  if (!na || !nb) return false;
  return std::string_view(na.get()) == std::string_view(nb.get());
}

bool same_optional_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same_text(*a, *b);
}

bool LineModel::operator==(const LineModel& o) const { return tone == o.tone && same_text(text, o.text); }

bool LinkModel::operator==(const LinkModel& o) const {
  return same_text(title, o.title) && enabled == o.enabled && action == o.action;
}

bool ButtonModel::operator==(const ButtonModel& o) const {
  return same_text(title, o.title) && kind == o.kind && enabled == o.enabled && action == o.action;
}

bool CardModel::operator==(const CardModel& o) const {
  return same_text(role, o.role) && same_text(title, o.title) && same_optional(status, o.status) &&
         same_optional(reach, o.reach) && same_optional_text(detail, o.detail) && same_optional_text(error, o.error) &&
         same_optional(code_row, o.code_row) && same_optional(link, o.link) && same_optional(button, o.button);
}

bool SetupRowModel::operator==(const SetupRowModel& o) const {
  return same_text(label, o.label) && ready == o.ready && same_text(status, o.status) &&
         same_text(tooltip, o.tooltip) && same_optional(button, o.button);
}

bool WindowModel::operator==(const WindowModel& o) const {
  // The setup vectors compare by length and then row by row, so a changed order also counts as a
  // change.
  return same_optional(update, o.update) && this_computer == o.this_computer && account == o.account &&
         setup == o.setup && login == o.login && login_enabled == o.login_enabled &&
         advanced_enabled == o.advanced_enabled && other_actions_enabled == o.other_actions_enabled &&
         same_optional_text(options_error, o.options_error) && same_text(version, o.version) && same_text(hint, o.hint);
}

bool MenuStatus::operator==(const MenuStatus& o) const { return same_text(text, o.text); }

bool MenuItem::operator==(const MenuItem& o) const {
  return same_text(title, o.title) && enabled == o.enabled && action == o.action;
}

}  // namespace qs::menubar
