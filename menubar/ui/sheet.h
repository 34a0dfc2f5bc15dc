// The advanced streaming settings sheet: the video encoder, the maximum
// frame rate and the maximum bitrate, starting from what the host agent
// last reported. Saving hands the opener the words of the host agent's
// `settings` command; cancelling hands it nothing. Return and keypad Enter
// save, Escape cancels, whatever control has the focus.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "menubar/services/records.h"
#include "menubar/ui/controls.h"
#include "menubar/ui/fields.h"
#include "menubar/ui/view.h"

namespace qs::menubar {

class AdvancedSheet {
 public:
  static constexpr std::string_view kTitle = "Advanced streaming settings";

  AdvancedSheet(const HostStatus& status, bool running);
  ~AdvancedSheet();
  AdvancedSheet(const AdvancedSheet&) = delete;
  AdvancedSheet& operator=(const AdvancedSheet&) = delete;

  Window& window() { return window_; }
  const std::shared_ptr<WindowBackground>& content() const { return content_; }
  ChoiceBox& encoder() { return *encoder_; }
  NumberBox& fps() { return *fps_; }
  NumberBox& bitrate() { return *bitrate_; }
  PaletteButton& defaults_button() { return *defaults_; }
  PaletteButton& save_button() { return *save_; }
  PaletteButton& cancel_button() { return *cancel_; }
  bool open() const { return open_; }

  // Receives the command words on save, nothing on cancel; called once.
  std::function<void(std::optional<std::vector<std::string>>)> on_close;

  void finish(bool save);
  // Index 0, 120 and 100, nothing saved.
  void reset_defaults();
  // The words of the `settings` command for the current values.
  std::vector<std::string> words();

 private:
  Window window_{{0, 0, 560, 400}};
  std::shared_ptr<WindowBackground> content_;
  ChoiceBox* encoder_ = nullptr;
  NumberBox* fps_ = nullptr;
  NumberBox* bitrate_ = nullptr;
  PaletteButton* defaults_ = nullptr;
  PaletteButton* save_ = nullptr;
  PaletteButton* cancel_ = nullptr;
  bool open_ = true;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qs::menubar
