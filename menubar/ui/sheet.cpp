/*
 * Builds the settings sheet from top to bottom, each part placed below the measured height of the
 * one before, and turns its controls into command words. The constructor fills in the defaults
 * first and then the reported values. The Save and Cancel buttons and the key monitor all end in
 * `finish`, which closes the sheet once and passes the result to `on_close`.
 */
#include "menubar/ui/sheet.h"

#include <algorithm>
#include <cmath>

#include "menubar/ui/main_view.h"

namespace qs::menubar {

namespace {

// Indexed by the encoder box's selection, so the order must match the choices given to `ChoiceBox`
// in the constructor.
constexpr const char* kEncoderWords[] = {"auto", "hardware", "software"};

// Returns the height the label needs at `width`, from which the caller works out where the next
// part starts.
double place(PaintedView& parent, std::shared_ptr<TextLabel> label, double x, double y, double width) {
  const double h = label->height_for(width);
  label->set_frame({x, y, width, h});
  parent.add_subview(std::move(label));
  return h;
}

std::shared_ptr<TextLabel> text(const std::string& t, const TextStyle& style, PaletteColor color, int lines) {
  return std::make_shared<TextLabel>(t, style, color, lines, LineBreak::WordWrap, TextAlignment::Natural);
}

// A whole number of the value, halves away from zero, in plain digits.
std::string whole(double x) { return std::to_string(static_cast<long long>(std::llround(x))); }

}  // namespace

AdvancedSheet::AdvancedSheet(const HostStatus& status, bool running) {
  content_ = std::make_shared<WindowBackground>();
  window_.set_content(content_);
  WindowBackground& c = *content_;

  const double h1 =
      place(c, text(std::string(kTitle), text_styles::cardTitle(), palette::text, 1), 24, 24, 512);
  const double h2 = place(c,
                          text("Automatic selects a compatible GPU encoder and recovers if its driver fails. "
                               "Most users can keep these defaults.",
                               text_styles::body(), palette::mutedText, 0),
                          24, 24 + h1 + 8, 512);
  const double y0 = 24 + h1 + 8 + h2 + 16;

  auto encoder = std::make_shared<ChoiceBox>(
      "Video encoder", std::vector<std::string>{"Automatic (recommended)", "Hardware only (diagnostics)",
                                                "Software compatibility"});
  auto fps = std::make_shared<NumberBox>(1, 120, 10, 0, "Maximum FPS");
  auto bitrate = std::make_shared<NumberBox>(0.5, 200, 5, 1, "Maximum Mbit/s");
  const std::pair<const char*, std::shared_ptr<PaintedView>> rows[] = {
      {"Video encoder", encoder}, {"Maximum FPS", fps}, {"Maximum Mbit/s", bitrate}};
  // Rows are 44 points apart and the controls 32 high, which leaves 12 between them; the label
  // sits 7 lower to line up with its control.
  for (int k = 0; k < 3; ++k) {
    const double y = y0 + 44 * k;
    place(c, text(rows[k].first, text_styles::body(), palette::text, 1), 24, y + 7, 142);
    rows[k].second->set_frame(control_frame({174, y, k == 0 ? 362.0 : 140.0, 32}));
    c.add_subview(rows[k].second);
  }
  // Plain pointers: the content view owns the controls, and the sheet holds the content view
  // through `content_`.
  encoder_ = encoder.get();
  fps_ = fps.get();
  bitrate_ = bitrate.get();

  const double note_y = y0 + 3 * 44 + 4;
  const double h3 = place(c,
                          text("These are upper limits: the viewer and the connection can still lower them. "
                               "Hardware only stops with an error when no GPU encoder works. "
                               "Saving restarts a running host and disconnects its viewer.",
                               text_styles::small(), palette::mutedText, 0),
                          24, note_y, 512);
  const double yb = note_y + h3 + 24;

  // `content()` shares the view, so the buttons can outlive the sheet. Their actions use `this`
  // and therefore run only while `alive_` still exists.
  std::weak_ptr<bool> alive = alive_;
  const auto button = [&](std::string title, ButtonKind kind, double x, std::function<void()> act) {
    auto b = std::make_shared<PaletteButton>(title, kind);
    b->set_frame(control_frame({x, yb, MainView::button_width(title), 32}));
    b->on_press = [alive, act = std::move(act)] {
      if (alive.lock()) act();
    };
    return c.add(std::move(b));
  };
  defaults_ = button("Defaults", ButtonKind::Secondary, 24, [this] { reset_defaults(); });
  const std::string save_title = running ? "Save and restart host" : "Save settings";
  // Buttons are laid out from the right edge, 536 (560 less a margin of 24). The save title
  // depends on `running`, so its width also moves Cancel.
  const double save_w = MainView::button_width(save_title);
  save_ = button(save_title, ButtonKind::Primary, 536 - save_w, [this] { finish(true); });
  const double cancel_w = MainView::button_width("Cancel");
  cancel_ = button("Cancel", ButtonKind::Secondary, 536 - save_w - 8 - cancel_w, [this] { finish(false); });
  // 56 is the button height of 32 plus a bottom margin of 24.
  window_.set_size(560, yb + 56);

  // Initial values: the defaults, then what the host reported.
  reset_defaults();
  // An encoder word other than these two leaves the default, index 0.
  if (status.encoder_preference == "hardware") encoder_->choose(1);
  if (status.encoder_preference == "software") encoder_->choose(2);
  // Reported values are brought into the boxes' own ranges: 240 fps becomes 120 and 0 becomes 1;
  // below, 300 kbit/s is 0.3 Mbit/s and becomes 0.5.
  if (status.max_fps) fps_->set(*status.max_fps <= 0 ? 1.0 : static_cast<double>(std::min<std::int64_t>(*status.max_fps, 120)));
  if (status.max_bitrate_kbps)
    bitrate_->set(std::clamp(static_cast<double>(*status.max_bitrate_kbps) / 1000.0, 0.5, 200.0));

  // The key monitor: Return and keypad Enter save, Escape cancels.
  window_.key_monitor = [alive, this](const KeyEvent& e) {
    if (!alive.lock() || !open_) return false;
    if (e.key_code == keys::kReturn || e.key_code == keys::kKeypadEnter) {
      finish(true);
      return true;
    }
    if (e.key_code == keys::kEscape) {
      finish(false);
      return true;
    }
    return false;
  };
}

// The monitor captures `this`, so it is dropped before the members go.
AdvancedSheet::~AdvancedSheet() { window_.key_monitor = nullptr; }

void AdvancedSheet::reset_defaults() {
  encoder_->choose(0);
  fps_->set(120);
  bitrate_->set(100);
}

// The box holds Mbit/s and the command gets kbit/s: 12.5 becomes 12500. The defaults give:
// settings --encoder auto --fps 120 --bitrate 100000.
std::vector<std::string> AdvancedSheet::words() {
  return {"settings", "--encoder", kEncoderWords[encoder_->selected_index()], "--fps", whole(fps_->value()),
          "--bitrate", whole(bitrate_->value() * 1000)};
}

// Only the first call has an effect. The number boxes commit before `words` reads their values.
// `open_` is cleared and the callback moved out before it is called, so a further `finish` from
// inside it returns at once, and no member is touched after it.
void AdvancedSheet::finish(bool save) {
  if (!open_) return;
  window_.key_monitor = nullptr;
  std::optional<std::vector<std::string>> result;
  if (save) {
    fps_->commit();
    bitrate_->commit();
    result = words();
  }
  open_ = false;
  auto close = std::move(on_close);
  on_close = nullptr;
  if (close) close(std::move(result));
}

}  // namespace qs::menubar
