/*
 * Answers display queries from scripted tables and hands out streams that the test can keep
 * watching. create_stream() makes a FakeStream, copies the current failure settings into it,
 * stores it for the test and returns a FakeStreamHandle that forwards to the same object. Because
 * both sides share ownership, the stream can still be inspected after the capture has dropped its
 * handle. The tables are guarded by one mutex, and each stream has its own.
 */
#include "platform/fake/screen_capture.h"

#include "base/numbers.h"

namespace qs::platform::fake {

// The Stream the capture holds.
class FakeStreamHandle final : public Stream {
 public:
  explicit FakeStreamHandle(std::shared_ptr<FakeStream> s) : s_(std::move(s)) {}
  // Dropping the handle stops a started stream and clears its callbacks, so later deliver() calls
  // return false.
  ~FakeStreamHandle() override { s_->release(); }
  Result<void> add_output(StreamOutput handler, const std::string& queue_label) override {
    auto attached = s_->attach_output(std::move(handler), "the stream refused the output handler");
    // The label is recorded only when the handler was accepted, so it stays empty after a refusal.
    if (attached) s_->queue_label = queue_label;
    return attached;
  }
  Result<void> start() override { return s_->start(); }
  void stop() override { s_->stop(); }

 private:
  std::shared_ptr<FakeStream> s_;
};

void FakeScreenCapture::set_displays(std::vector<ShareableDisplay> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
  // A new list also ends a scripted listing failure; add_display() leaves the failure in place.
  listing_error_.reset();
}

void FakeScreenCapture::add_display(ShareableDisplay display) {
  std::lock_guard lock(mutex_);
  displays_.push_back(display);
}

void FakeScreenCapture::fail_listing(std::string text) {
  std::lock_guard lock(mutex_);
  listing_error_ = std::move(text);
}

void FakeScreenCapture::show_late(ShareableDisplay display, int listing) {
  std::lock_guard lock(mutex_);
  late_.emplace_back(display, listing);
}

void FakeScreenCapture::set_scale(std::uint32_t id, std::optional<float> scale) {
  std::lock_guard lock(mutex_);
  scales_[id] = scale;
}

void FakeScreenCapture::set_mode(std::uint32_t id, std::optional<PixelSize> pixels) {
  std::lock_guard lock(mutex_);
  modes_[id] = pixels;
}

std::shared_ptr<FakeStream> FakeScreenCapture::last_stream() const {
  std::lock_guard lock(mutex_);
  return streams_.empty() ? nullptr : streams_.back();
}

std::vector<std::shared_ptr<FakeStream>> FakeScreenCapture::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

Result<std::vector<ShareableDisplay>> FakeScreenCapture::shareable_displays() {
  // Failed listings count as well. A display added with show_late(d, 3) is missing from the first
  // two calls and present from the third on.
  const int n = ++listings_;
  std::lock_guard lock(mutex_);
  if (listing_error_) return fail(*listing_error_);
  std::vector<ShareableDisplay> out = displays_;
  for (const auto& [d, from] : late_) {
    if (n >= from) out.push_back(d);
  }
  return out;
}

std::optional<float> FakeScreenCapture::point_pixel_scale(const ShareableDisplay& display) {
  std::lock_guard lock(mutex_);
  auto it = scales_.find(display.display_id);
  // A display without an entry has scale 1.0, whereas one set to nullopt reports that it has no
  // scale.
  if (it == scales_.end()) return 1.0f;
  return it->second;
}

Result<std::unique_ptr<Stream>> FakeScreenCapture::create_stream(const ShareableDisplay& display,
                                                                 const StreamConfiguration& config,
                                                                 StreamStopped delegate) {
  auto s = std::make_shared<FakeStream>();
  s->display = display;
  s->config = config;
  {
    std::lock_guard lock(mutex_);
    // Scripted before it is stored, so a test never finds a stream without its settings. The
    // settings are a snapshot: later switches affect only streams created afterwards, and a
    // scripted start failure surfaces in start(), not here.
    s->script(std::move(delegate), refuse_output_, fail_start_);
    streams_.push_back(s);
  }
  return std::unique_ptr<Stream>(std::make_unique<FakeStreamHandle>(s));
}

// The scripted mode wins, and without one the display's own size is rounded to whole pixels. Only
// displays_ is searched, so a main display added through show_late() does not count and the call
// fails.
Result<PixelSize> FakeScreenCapture::main_display_pixels() {
  const std::uint32_t main = main_id_;
  std::lock_guard lock(mutex_);
  for (const auto& d : displays_) {
    if (d.display_id != main) continue;
    auto it = modes_.find(main);
    if (it != modes_.end() && it->second) return *it->second;
    return PixelSize{round_saturating<std::uint32_t>(d.width), round_saturating<std::uint32_t>(d.height)};
  }
  return fail("no main display");
}

std::optional<PixelSize> FakeScreenCapture::display_mode_pixels(std::uint32_t display_id) {
  std::lock_guard lock(mutex_);
  auto it = modes_.find(display_id);
  if (it == modes_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qs::platform::fake
