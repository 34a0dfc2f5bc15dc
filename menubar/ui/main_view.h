// The main window's content view: turns a `WindowModel` into painted views
// laid out top to bottom at fixed positions from measured text heights,
// sends every press as a `UIAction` to `on_action`, and keeps a plain-text
// dump of what it shows. It rebuilds only when the model changes; the one
// pairing-code field lives as long as the view, so typed text and its focus
// survive rebuilds.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "menubar/ui/controls.h"
#include "menubar/ui/fields.h"
#include "menubar/ui/models.h"
#include "menubar/ui/view.h"

namespace qs::menubar {

class MainView : public PaintedView {
 public:
  static constexpr double kWidth = 600;

  static std::shared_ptr<MainView> create(Rect frame);

  std::function<void(UIAction)> on_action;
  CodeField& code_field() { return *code_field_; }
  const std::optional<WindowModel>& model() const { return model_; }
  const std::vector<std::string>& dump() const { return dump_; }
  double content_height() const { return content_height_; }

  // Shows the model; false, changing nothing, when it equals the last one.
  bool apply(const WindowModel& model);
  // Puts the keyboard focus into the code field, the caret at the end.
  void focus_code();
  void paint(PaintContext& ctx) override;

  // The width of a button for its title: max(title + 28, 88).
  static double button_width(const std::string& title);
  static std::string button_line(const ButtonModel& button);

 private:
  MainView() = default;
  double add_card(const CardModel& card, double top);
  double add_setup(const std::vector<SetupRowModel>& rows, double top);
  double add_options(const WindowModel& model, double top);
  std::shared_ptr<PaletteButton> make_button(const ButtonModel& button);
  std::function<void()> sender(UIAction action);

  std::shared_ptr<CodeField> code_field_;
  std::optional<WindowModel> model_;
  std::vector<std::string> dump_;
  double content_height_ = 0;
};

// A control meant to show `shown` gets this frame, 4 points larger on each
// side for its focus ring.
inline Rect control_frame(Rect shown) { return shown.inset(-4); }

}  // namespace qs::menubar
