// A recording app shell for tests: the status menu as a list of items a test
// reads and chooses from, the main window as a flag and a frame on a screen
// the test sizes, alerts waiting for the test's answer, and whether the app
// was told to end.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include "platform/app_shell.h"

namespace qs::platform::fake {

class RecordingShell final : public AppShell {
 public:
  struct MenuItem {
    bool separator = false;
    std::string title;
    bool enabled = false;
    std::optional<int> tag;
    // Each item made gets a new number: a test tells reused items apart.
    std::uint64_t serial = 0;
  };
  struct PendingAlert {
    ShellAlert alert;
    std::function<void(int)> answer;
  };

  // ---- AppShell ----
  std::size_t menu_size() const override { return items.size(); }
  bool menu_separator_at(std::size_t index) const override { return items.at(index).separator; }
  void menu_clear() override { items.clear(); }
  void menu_add(bool separator) override { items.push_back(MenuItem{separator, {}, false, {}, ++serials_}); }
  void menu_set(std::size_t index, std::string_view title, bool enabled, std::optional<int> tag) override {
    auto& item = items.at(index);
    item.title = std::string(title);
    item.enabled = enabled && tag.has_value();
    item.tag = tag;
  }
  bool has_status_item() const override { return status_item; }
  void set_tooltip(std::string_view text) override { tooltip = std::string(text); }
  bool window_visible() const override { return visible; }
  void show_window() override {
    visible = true;
    ++shown;
  }
  void hide_window() override { visible = false; }
  std::optional<ShellRect> usable_area() const override { return screen; }
  ShellRect window_frame() const override { return frame; }
  double title_bar_height() const override { return title_bar; }
  void set_window_frame(const ShellRect& f) override {
    frame = f;
    ++frames_set;
  }
  void content_changed() override { ++redraws; }
  void activate_app() override { ++activations; }
  void ask(ShellAlert alert, std::function<void(int)> answer) override {
    alerts.push_back(PendingAlert{std::move(alert), std::move(answer)});
  }
  void terminate() override { terminated = true; }

  // ---- For the test ----
  // The titles of the non-separator items, in order ("-" for a separator).
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.separator ? "-" : i.title);
    return out;
  }
  // Chooses the enabled item titled `title` as the user would; false when
  // there is none.
  bool choose(std::string_view title) {
    for (const auto& i : items)
      if (!i.separator && i.title == title && i.enabled && i.tag) {
        if (events.menu_chosen) events.menu_chosen(*i.tag);
        return true;
      }
    return false;
  }
  // Opens the status menu (the app hears it is about to open).
  void open_menu() {
    if (events.menu_opening) events.menu_opening();
  }
  // Answers the oldest alert with `button`; false when none waits.
  bool answer(int button) {
    if (alerts.empty()) return false;
    auto pending = std::move(alerts.front());
    alerts.pop_front();
    if (pending.answer) pending.answer(button);
    return true;
  }

  std::vector<MenuItem> items;
  bool status_item = true;
  std::optional<std::string> tooltip;
  bool visible = false;
  int shown = 0;
  int activations = 0;
  int frames_set = 0;
  int redraws = 0;
  std::optional<ShellRect> screen = ShellRect{0, 0, 1440, 900};
  ShellRect frame{0, 0, 600, 500};
  double title_bar = 28;
  std::deque<PendingAlert> alerts;
  bool terminated = false;

 private:
  std::uint64_t serials_ = 0;
};

}  // namespace qs::platform::fake
