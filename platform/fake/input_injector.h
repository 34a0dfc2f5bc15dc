// The recording input layer: every event posted, in order, with every field.
// Tests read the record and steer the answers (pointer location, trust,
// double-click interval, failures). The pointer follows posted mouse events,
// as a window server's would.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/input_injector.h"

namespace qs::platform::fake {

struct KeyPosted {
  std::uint16_t code = 0;
  bool press = false;
  friend bool operator==(const KeyPosted&, const KeyPosted&) = default;
};
struct MediaKeyPosted {
  MediaKey key = MediaKey::PlayPause;
  bool press = false;
  friend bool operator==(const MediaKeyPosted&, const MediaKeyPosted&) = default;
};
struct UnicodePosted {
  std::u16string text;
  bool press = false;
  friend bool operator==(const UnicodePosted&, const UnicodePosted&) = default;
};
struct CharacterClicked {
  char32_t c = 0;
  friend bool operator==(const CharacterClicked&, const CharacterClicked&) = default;
};

using Posted = std::variant<MouseEvent, ScrollEvent, KeyPosted, MediaKeyPosted, UnicodePosted, CharacterClicked>;

class RecordingInjector final : public InputInjector {
 public:
  bool accessibility_trusted(bool prompt) override;
  Result<void> post_mouse(const MouseEvent& event) override;
  Result<void> post_scroll(const ScrollEvent& event) override;
  Result<void> key(std::uint16_t virtual_code, bool press) override;
  Result<void> media_key(MediaKey key, bool press) override;
  Result<void> unicode(const std::u16string& text, bool press) override;
  Result<void> click_character(char32_t c) override;
  Result<PointerLocation> pointer_location() override;
  Duration double_click_interval() override;

  // Steering.
  void set_trusted(bool trusted);
  void set_pointer(PointerLocation at);
  void set_pointer_unreadable(bool unreadable);
  void set_double_click_interval(Duration d);
  // Every posting fails with this text until cleared with nullopt.
  void set_failure(std::optional<std::string> text);

  // Observation.
  std::vector<Posted> events() const;
  std::vector<Posted> take_events();
  int location_reads() const;
  int prompts() const;

 private:
  Result<void> record(Posted p);

  mutable std::mutex mu_;
  std::vector<Posted> events_;
  bool trusted_ = true;
  int prompts_ = 0;
  PointerLocation pointer_;
  bool unreadable_ = false;
  int location_reads_ = 0;
  Duration double_click_ = std::chrono::milliseconds(500);
  std::optional<std::string> failure_;
};

}  // namespace qs::platform::fake
