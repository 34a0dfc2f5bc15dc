// A screen-capture layer that tests script: the displays it lists (or the
// error it answers), per-display scales and modes, the main display, a
// refusing output handler or a failing start, displays that show up late,
// and streams whose samples and stops the test delivers itself, on the
// test's thread.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "platform/fake/scripted_stream.h"
#include "platform/screen_capture.h"

namespace qs::platform::fake {

class FakeStream;

class FakeScreenCapture final : public ScreenCapture, public DisplayServer {
 public:
  FakeScreenCapture() = default;

  // ---- set-up ----
  void set_displays(std::vector<ShareableDisplay> displays);
  void add_display(ShareableDisplay display);
  // From now on listing fails with this text (until set_displays).
  void fail_listing(std::string text);
  // The display appears in the list only from the `listing`-th listing on
  // (counting from 1).
  void show_late(ShareableDisplay display, int listing);
  void set_main_display(std::uint32_t id) { main_id_ = id; }
  void set_scale(std::uint32_t id, std::optional<float> scale);
  void set_mode(std::uint32_t id, std::optional<PixelSize> pixels);
  void refuse_output(bool refuse) { refuse_output_ = refuse; }
  void fail_start(std::optional<std::string> text) { fail_start_ = std::move(text); }
  void set_ticks(std::uint64_t ticks) { ticks_ = ticks; }

  // ---- observation ----
  int listings() const { return listings_.load(); }
  // The newest stream created (null before any).
  std::shared_ptr<FakeStream> last_stream() const;
  std::vector<std::shared_ptr<FakeStream>> streams() const;

  // ---- ScreenCapture ----
  Result<std::vector<ShareableDisplay>> shareable_displays() override;
  std::optional<float> point_pixel_scale(const ShareableDisplay& display) override;
  Result<std::unique_ptr<Stream>> create_stream(const ShareableDisplay& display, const StreamConfiguration& config,
                                                StreamStopped delegate) override;
  std::uint64_t host_ticks() override { return ticks_.load(); }

  // ---- DisplayServer ----
  Result<PixelSize> main_display_pixels() override;
  std::uint32_t main_display_id() override { return main_id_.load(); }
  std::optional<PixelSize> display_mode_pixels(std::uint32_t display_id) override;

 private:
  mutable std::mutex mutex_;
  std::vector<ShareableDisplay> displays_;
  std::vector<std::pair<ShareableDisplay, int>> late_;
  std::optional<std::string> listing_error_;
  std::map<std::uint32_t, std::optional<float>> scales_;
  std::map<std::uint32_t, std::optional<PixelSize>> modes_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  std::atomic<std::uint32_t> main_id_{1};
  std::atomic<bool> refuse_output_{false};
  std::optional<std::string> fail_start_;
  std::atomic<std::uint64_t> ticks_{1'000'000'000};
  std::atomic<int> listings_{0};
};

// What a created stream was asked for, and the test's handles on it.
class FakeStream : public ScriptedStream<SampleBuffer, OutputType::screen> {
 public:
  ShareableDisplay display;
  StreamConfiguration config;
  std::string queue_label;
};

}  // namespace qs::platform::fake
