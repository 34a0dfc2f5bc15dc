// Input injection under X11 through the XTest extension: mouse events move
// the core pointer and press its buttons, keys are found by keysym in the
// server's keyboard mapping, scrolling becomes wheel-button clicks. Without
// an X display (or without XTest) opening fails, and the input thread
// reports injection as unavailable.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/input_injector.h"

namespace qs::platform::linux_x11 {

class XTestInjector final : public InputInjector {
 public:
  // `display`: an X display name; nullopt takes DISPLAY.
  static Result<std::unique_ptr<XTestInjector>> open(std::optional<std::string> display = std::nullopt);
  ~XTestInjector() override;

  bool accessibility_trusted(bool prompt) override;
  Result<void> post_mouse(const MouseEvent& event) override;
  Result<void> post_scroll(const ScrollEvent& event) override;
  Result<void> key(std::uint16_t virtual_code, bool press) override;
  Result<void> media_key(MediaKey key, bool press) override;
  Result<void> unicode(const std::u16string& text, bool press) override;
  Result<void> click_character(char32_t c) override;
  Result<PointerLocation> pointer_location() override;
  Duration double_click_interval() override;

  struct Impl;

 private:
  explicit XTestInjector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The X keysym for a window-server virtual key code (ANSI positions), or 0.
std::uint32_t keysym_for_virtual_code(std::uint16_t code);
// The X keysym that types `c`, or 0 for characters X cannot name.
std::uint32_t keysym_for_character(char32_t c);

}  // namespace qs::platform::linux_x11
