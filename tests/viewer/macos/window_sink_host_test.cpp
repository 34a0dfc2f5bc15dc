// The window's sink in a real session: `quillstone-host run` (synthetic
// display, its H.265 and H.264 encoders) on loopback, a grant from the
// account stand-in and the window's `Connection` in this process, with the
// scripted decoding layer in place of the platform's. A computer that does
// not decode H.265 ends up receiving H.264 after one switch; a decoder reset
// mid-stream is answered with a keyframe.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fake/video_decoder.h"
#include "platform/linux/video_decoder.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/viewer/main/window_connection.h"
#include "viewer/macos/window_sink.h"
#include "viewer/media/video_decode.h"

namespace qs::process_test {
namespace {

using namespace std::chrono_literals;

// The window behind the sink: the status texts in order.
class StatusTexts final : public viewer::Sink {
 public:
  void frame(viewer::Frame) override {}
  void status(viewer::Status s) override {
    std::lock_guard lock(mu_);
    texts_.push_back(viewer::debug_text(s));
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }
  // Statuses holding `text`, from index `from` on.
  std::size_t count(const std::string& text, std::size_t from = 0) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (std::size_t i = from; i < texts_.size(); ++i) n += texts_[i].find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::size_t index_of(const std::string& text) const {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < texts_.size(); ++i)
      if (texts_[i].find(text) != std::string::npos) return i;
    return texts_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

class WindowSinkAgainstHost : public WindowConnectionTest {
 protected:
  void SetUp() override {
    (void)test::log_lines();
    WindowConnectionTest::SetUp();
    viewer::use_video_decoder(decoder_);
  }
  void TearDown() override {
    WindowConnectionTest::TearDown();
    viewer::use_video_decoder(platform::linux_impl::video_decoder());
  }

  void connect(bool hevc) {
    open_connection();
    if (HasFatalFailure()) return;
    window_ = std::make_shared<StatusTexts>();
    std::weak_ptr<viewer::Connection> weak = connection_;
    auto sink = std::make_shared<viewer::macos::WindowSink>(
        [weak]() -> std::optional<viewer::Controller> {
          if (auto c = weak.lock()) return c->controller();
          return std::nullopt;
        },
        window_);
    auto options = small_loopback_options();
    options.hevc = hevc;
    connection_->connect(options, sink);
  }
  // Host log lines holding `text`.
  std::size_t host_lines(const std::string& text) {
    const std::string out = host_->output();
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
  }

  // Submitted pictures holding an IDR slice (length-prefixed NAL units).
  std::size_t keyframes_decoded() const {
    std::size_t n = 0;
    for (const auto& s : decoder_.submissions()) {
      for (std::size_t at = 0; at + 5 <= s.sample.size();) {
        const std::size_t len = std::size_t{s.sample[at]} << 24 | std::size_t{s.sample[at + 1]} << 16 |
                                std::size_t{s.sample[at + 2]} << 8 | s.sample[at + 3];
        if ((s.sample[at + 4] & 0x1F) == 5) {
          ++n;
          break;
        }
        at += 4 + len;
      }
    }
    return n;
  }

  platform::fake::FakeVideoDecoder decoder_;
  std::shared_ptr<StatusTexts> window_;
};

TEST_F(WindowSinkAgainstHost, HevcThatDoesNotDecodeHereSwitchesTheStreamToH264) {
  decoder_.hevc_format_fails = true;
  const auto warnings_before = test::count_logged(std::string(viewer::macos::kHevcFallbackText));
  connect(true);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return window_->count("CodecFallback") == 1; }, 30s)) << host_->output();
  // The host switches, and the pictures after it reach the decoder.
  ASSERT_TRUE(eventually([&] { return host_lines("the viewer chose the video codec") == 1; }, 30s))
      << host_->output();
  const std::size_t fallback = window_->index_of("CodecFallback");
  ASSERT_TRUE(eventually([&] { return window_->count("codec: H264", fallback) >= 1; }, 30s)) << host_->output();
  ASSERT_TRUE(eventually([&] { return !decoder_.submissions().empty(); }, 30s));
  EXPECT_EQ(decoder_.formats().front().codec, platform::vt::Codec::h264);

  // However many H.265 pictures were refused, the switch happened once.
  EXPECT_EQ(window_->count("CodecFallback"), 1u);
  EXPECT_EQ(test::count_logged(std::string(viewer::macos::kHevcFallbackText)) - warnings_before, 1u);
  auto controller = connection_->controller();
  ASSERT_TRUE(controller);
  EXPECT_TRUE(controller->codec_locked->load());
  EXPECT_TRUE(controller->quality->prefer_h264.load());
}

TEST_F(WindowSinkAgainstHost, AResetDecoderIsAnsweredWithAKeyframe) {
  connect(false);
  if (HasFatalFailure()) return;
  // Every keyframe the host sent has reached the decoder: none is still on
  // its way to make the new session unasked.
  std::size_t keyframes = 0;
  ASSERT_TRUE(eventually(
      [&] {
        keyframes = host_lines("keyframe, ");
        return decoder_.submissions().size() >= 5 && keyframes >= 1 && keyframes_decoded() == keyframes &&
               host_lines("keyframe, ") == keyframes;
      },
      30s))
      << host_->output();
  const std::size_t formats = decoder_.formats().size();

  // The reset decoder has no session; the keyframe the viewer asks for
  // brings the parameter sets that make one again, and is decoded.
  viewer::use_video_decoder(decoder_);
  ASSERT_TRUE(eventually([&] { return host_lines("keyframe, ") > keyframes; }, 30s)) << host_->output();
  EXPECT_TRUE(eventually([&] { return decoder_.formats().size() > formats; }, 30s)) << host_->output();
  EXPECT_TRUE(eventually([&] { return keyframes_decoded() > keyframes; }, 30s)) << host_->output();
  EXPECT_EQ(window_->count("CodecFallback"), 0u);
}

}  // namespace
}  // namespace qs::process_test
