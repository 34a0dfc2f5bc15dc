/*
 * Funnels every kind of posted event through record(), which appends it to one ordered list or
 * refuses it with the scripted failure text. Mouse events also move the stored pointer, which
 * pointer_location() reports back. One mutex guards the record, the counters and the scripted
 * answers, so a test may steer and observe while another thread posts.
 */
#include "platform/fake/input_injector.h"

namespace qs::platform::fake {

bool RecordingInjector::accessibility_trusted(bool prompt) {
  std::lock_guard lock(mu_);
  // A prompt counts only while trust is missing; asking when already trusted leaves the count
  // alone.
  if (prompt && !trusted_) ++prompts_;
  return trusted_;
}

Result<void> RecordingInjector::record(Posted p) {
  std::lock_guard lock(mu_);
  // Checked first, so a refused event neither moves the pointer nor enters the record.
  if (failure_) return fail(*failure_);
  // Has to come before the push, which moves the event out of p.
  if (auto* m = std::get_if<MouseEvent>(&p)) pointer_ = {m->x, m->y};
  events_.push_back(std::move(p));
  return {};
}

Result<void> RecordingInjector::post_mouse(const MouseEvent& event) { return record(event); }
Result<void> RecordingInjector::post_scroll(const ScrollEvent& event) { return record(event); }
Result<void> RecordingInjector::key(std::uint16_t code, bool press) { return record(KeyPosted{code, press}); }
Result<void> RecordingInjector::media_key(MediaKey key, bool press) { return record(MediaKeyPosted{key, press}); }
Result<void> RecordingInjector::unicode(const std::u16string& text, bool press) {
  return record(UnicodePosted{text, press});
}
Result<void> RecordingInjector::click_character(char32_t c) { return record(CharacterClicked{c}); }

Result<PointerLocation> RecordingInjector::pointer_location() {
  std::lock_guard lock(mu_);
  // Counts failed reads as well. The posting failure has no effect here; only the unreadable
  // switch does.
  ++location_reads_;
  if (unreadable_) return fail("pointer location unavailable");
  return pointer_;
}

Duration RecordingInjector::double_click_interval() {
  std::lock_guard lock(mu_);
  return double_click_;
}

void RecordingInjector::set_trusted(bool trusted) {
  std::lock_guard lock(mu_);
  trusted_ = trusted;
}
void RecordingInjector::set_pointer(PointerLocation at) {
  std::lock_guard lock(mu_);
  pointer_ = at;
}
void RecordingInjector::set_pointer_unreadable(bool unreadable) {
  std::lock_guard lock(mu_);
  unreadable_ = unreadable;
}
void RecordingInjector::set_double_click_interval(Duration d) {
  std::lock_guard lock(mu_);
  double_click_ = d;
}
void RecordingInjector::set_failure(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  failure_ = std::move(text);
}

std::vector<Posted> RecordingInjector::events() const {
  std::lock_guard lock(mu_);
  return events_;
}
std::vector<Posted> RecordingInjector::take_events() {
  std::lock_guard lock(mu_);
  // Returns the record and empties it under one lock, so an event posted meanwhile lands either in
  // this batch or in the next.
  return std::exchange(events_, {});
}
int RecordingInjector::location_reads() const {
  std::lock_guard lock(mu_);
  return location_reads_;
}
int RecordingInjector::prompts() const {
  std::lock_guard lock(mu_);
  return prompts_;
}

}  // namespace qs::platform::fake
