// The editable controls: `TextField`, our single-line editing model (text,
// caret, typing, paste, deleting, Return, the arrow-key commands and the
// end of editing when focus leaves), and the painted controls built on it:
// `CodeField`, the pairing-code entry that uppercases and filters what is
// typed, and `NumberBox`, a numeric field with stepper chevrons that keeps
// its value rounded and within bounds.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "menubar/ui/view.h"

namespace qs::menubar {

class TextField : public PaintedView {
 public:
  TextField(const TextStyle& style, TextAlignment alignment);

  const std::string& text() const { return text_; }
  // Replaces the text; the caret goes to its end.
  void set_text(std::string text);
  // Typing and pasting: inserts at the caret, then tells `on_text_change`.
  void insert_text(std::string_view text);
  void delete_backward();
  std::size_t caret() const { return caret_; }
  void set_caret(std::size_t byte_offset);

  bool is_enabled() const { return enabled_; }
  void set_enabled(bool enabled);
  PaletteColor text_color = palette::text;
  std::optional<std::string> placeholder;
  std::string accessibility_label;
  // Being edited: the field is the first responder of its window.
  bool is_editing() const { return is_first_responder(); }

  // The delegate and the action.
  std::function<void()> on_text_change;
  std::function<void()> on_end_editing;
  std::function<void()> on_action;
  // "move up" / "move down" while editing; true consumes the key.
  std::function<bool(int key_code)> on_command;
  // After becoming first responder and after the end of editing.
  std::function<void()> on_focus_change;

  bool accepts_first_responder() const override { return enabled_; }
  void became_first_responder() override;
  void resigned_first_responder() override;
  bool key_down(const KeyEvent& event) override;
  void mouse_down(Point in_window) override;
  void paint(PaintContext& ctx) override;
  std::optional<AccessibilityNode> accessibility() const override;
  // Select All selects the whole text (shown highlighted), which Cut and
  // Copy then put on the clipboard; Paste, typing and deleting replace the
  // selection; moving the caret or leaving the field ends it.
  bool edit_command(EditCommand command, EditClipboard& clipboard) override;
  bool all_selected() const { return all_selected_; }

 private:
  // Removes the selected text, if any; true when there was some.
  bool remove_selection();

  const TextStyle& style_;
  TextAlignment alignment_;
  std::string text_;
  std::size_t caret_ = 0;
  bool enabled_ = true;
  bool all_selected_ = false;
  TextBox box_{1, LineBreak::TruncateTail};
};

// The code field's text as typed becomes: uppercased, only ASCII letters
// and digits, at most 6 of them.
std::string filter_pairing_code(std::string_view typed);

class CodeField : public PaintedView {
 public:
  CodeField();
  TextField& field() { return *field_; }
  std::function<void()> on_submit;
  bool is_enabled() const { return enabled_; }
  // Enables the code field and its text field, with the text colour.
  void set_enabled(bool enabled);

  void set_frame(Rect frame) override;
  void mouse_down(Point in_window) override;
  Cursor cursor_at(Point in_window) const override;
  void paint(PaintContext& ctx) override;
  Rect visual() const { return bounds().inset(4); }

 private:
  std::shared_ptr<TextField> field_;
  bool enabled_ = true;
};

class NumberBox : public PaintedView {
 public:
  NumberBox(double minimum, double maximum, double step, int decimals, std::string label);
  TextField& field() { return *field_; }
  double value() const { return value_; }
  double minimum() const { return minimum_; }
  double maximum() const { return maximum_; }
  // Rounds half away from zero to `decimals` places, then holds the value
  // to minimum … maximum (not a number: minimum), and shows it.
  void set(double x);
  // Reads the typed text ("," as "."); an unreadable text shows the value
  // again.
  void commit();
  // `decimals` digits after a ".", whatever the locale.
  std::string format(double x) const;

  void set_frame(Rect frame) override;
  void mouse_down(Point in_window) override;
  Cursor cursor_at(Point in_window) const override;
  void paint(PaintContext& ctx) override;
  Rect visual() const { return bounds().inset(4); }

 private:
  double minimum_, maximum_, step_;
  int decimals_;
  double value_ = 0;
  std::shared_ptr<TextField> field_;
};

// A numeric text as the number box reads it: spaces and tabs trimmed, ","
// as ".", the whole text a decimal number; none otherwise.
std::optional<double> parse_number_text(std::string_view text);

}  // namespace qs::menubar
