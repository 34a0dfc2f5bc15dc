// Painted controls: `ControlView` (enabled state, hover and press
// tracking, keyboard press, focus ring, accessibility) and the controls on
// it: `PaletteButton`, `LinkButton`, `CheckboxView` and `ChoiceBox`.
//
// A control shows its visual rectangle V, its bounds inset by 4 points;
// the margin holds the focus ring. V is the hit, hover, cursor and
// accessibility area. A press counts when the pointer is inside V at the
// release, however it moved while held.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "menubar/ui/view.h"

namespace qs::menubar {

class ControlView : public PaintedView {
 public:
  bool is_enabled() const { return enabled_; }
  void set_enabled(bool enabled);
  std::function<void()> on_press;
  bool hovered() const { return hovered_; }
  bool pressed() const { return pressed_; }

  // V in the control's own coordinates.
  Rect visual() const { return bounds().inset(4); }

  PaintedView* hit_test(Point p) override;
  void mouse_down(Point in_window) override;
  void mouse_dragged(Point in_window) override;
  void mouse_up(Point in_window) override;
  void pointer_moved(std::optional<Point> in_window) override;
  bool key_down(const KeyEvent& event) override;
  bool accepts_first_responder() const override;
  void became_first_responder() override { set_needs_display(); }
  void resigned_first_responder() override { set_needs_display(); }
  bool accessibility_press() override;

 protected:
  // Strokes the focus ring round `rect` when this control is the key
  // window's first responder.
  void draw_focus_ring(PaintContext& ctx, Rect rect, double radius);
  AccessibilityNode node(std::string role, std::string label, std::optional<std::string> value = {}) const;
  bool inside(Point in_window) const { return visual().contains(from_window(in_window)); }

 private:
  bool enabled_ = true;
  bool hovered_ = false;
  bool pressed_ = false;
  bool inside_ = false;
  bool tracking_ = false;
};

class PaletteButton : public ControlView {
 public:
  PaletteButton(std::string title, ButtonKind kind);
  const std::string& title() const { return title_; }
  ButtonKind kind() const { return kind_; }
  TextBox& box() { return box_; }

  struct Look {
    PaletteColor fill;
    PaletteColor title;
    std::optional<PaletteColor> border;
  };
  // The colours of the current state.
  Look look() const;
  void paint(PaintContext& ctx) override;
  std::optional<AccessibilityNode> accessibility() const override;

 private:
  std::string title_;
  ButtonKind kind_;
  TextBox box_{1, LineBreak::TruncateTail};
};

class LinkButton : public ControlView {
 public:
  explicit LinkButton(std::string title);
  const std::string& title() const { return title_; }
  TextBox& box() { return box_; }
  bool underlined() const { return hovered() && is_enabled(); }
  void paint(PaintContext& ctx) override;
  Cursor cursor_at(Point in_window) const override;
  std::optional<AccessibilityNode> accessibility() const override;

 private:
  std::string title_;
  TextBox box_{1, LineBreak::TruncateTail};
};

class CheckboxView : public ControlView {
 public:
  CheckboxView(std::string title, bool on);
  const std::string& title() const { return title_; }
  bool is_on() const { return on_; }
  TextBox& box() { return box_; }
  void paint(PaintContext& ctx) override;
  std::optional<AccessibilityNode> accessibility() const override;

 private:
  std::string title_;
  bool on_;
  TextBox box_{1, LineBreak::TruncateTail};
};

class ChoiceBox : public ControlView {
 public:
  ChoiceBox(std::string name, std::vector<std::string> items);
  const std::vector<std::string>& items() const { return items_; }
  int selected_index() const { return selected_; }
  // Selects the index held to the items (0 without items).
  void choose(int index);
  void open_menu();
  bool key_down(const KeyEvent& event) override;
  void paint(PaintContext& ctx) override;
  std::optional<AccessibilityNode> accessibility() const override;

 private:
  std::string name_;
  std::vector<std::string> items_;
  int selected_ = 0;
  TextBox box_{1, LineBreak::TruncateTail};
};

// The chevron of steppers and choice boxes: "^" or "v" centred in `rect`.
void draw_chevron(PaintContext& ctx, Rect rect, bool up);

}  // namespace qs::menubar
