// The renderer report through the decoder: the "Video path: " line and the
// shell's label change only when the renderer does.
#include <gtest/gtest.h>

#include "platform/fake/video_decoder.h"
#include "platform/linux/video_decoder.h"
#include "tests/support/log_capture.h"
#include "viewer/macos/video_renderer.h"
#include "viewer/media/video_decode.h"
#include "viewer/shell/policy.h"

namespace qs::viewer::macos {
namespace {

// Keeps the labels in call order and drops no repeats, so a report made without a change would
// show up as an extra entry.
struct Labels final : bridge::RendererTarget {
  void set_renderer(std::string_view label) override { seen.emplace_back(label); }
  std::vector<std::string> seen;
};

TEST(VideoRenderer, ReportedOnlyWhenItChanges) {
  (void)test::log_lines();
  Labels labels;
  bridge::observe_macos_renderer(labels);
  platform::fake::FakeVideoDecoder decoder;
  use_video_decoder(decoder);
  use_renderer_callback(qs_rs_video_renderer);
  const std::vector<std::uint8_t> sample = {0, 0, 0, 1, 0x65}, sps = {0x67, 1}, other = {0x67, 2}, pps = {0x68, 1};
  // Of what goes in, only the first parameter set differs between calls; handing over `other`
  // instead of `sps` is what forces a new decoding session.
  auto decode = [&](const std::vector<std::uint8_t>& s) {
    return qs_video_decode(sample.data(), sample.size(), s.data(), s.size(), pps.data(), pps.size(), true, 0);
  };
  const std::string session_line = "Video path: AVSampleBufferDisplayLayer \u00b7 VideoToolbox";
  const std::string layer_line = "Video path: AVSampleBufferDisplayLayer \u00b7 display layer";

  ASSERT_EQ(decode(sps), kDecodeSubmitted);
  // This failure costs the decoder its session, so the next call with the same `sps` has to create
  // one. The renderer stays 1 and the line is not logged a second time.
  decoder.decode_status = platform::vt::kInvalidSessionErr;
  ASSERT_EQ(decode(sps), kDecodeNotDecoded);
  decoder.decode_status = 0;
  ASSERT_EQ(decode(sps), kDecodeSubmitted);  // a new session: the same renderer
  EXPECT_EQ(bridge::MAC_RENDERER.load(), 1);
  EXPECT_EQ(test::count_logged(session_line), 1u);

  // Session creation fails only from here on, and the session for `sps` still works, so it takes
  // the changed parameter set to reach the failure and move the renderer from 1 to 2.
  decoder.create_status = platform::vt::kCouldNotFindVideoDecoderErr;
  (void)decode(other);
  EXPECT_EQ(bridge::MAC_RENDERER.load(), 2);
  EXPECT_EQ(test::count_logged(layer_line), 1u);
  // The label set when the shell began to observe, then one per change.
  EXPECT_EQ(labels.seen, (std::vector<std::string>{"AVSampleBufferDisplayLayer \u00b7 VideoToolbox",
                                                   "AVSampleBufferDisplayLayer \u00b7 VideoToolbox",
                                                   "AVSampleBufferDisplayLayer \u00b7 display layer"}));
  // Both settings outlive the test while `decoder` is a local, so they are put back before it goes
  // out of scope.
  use_renderer_callback(nullptr);
  use_video_decoder(platform::linux_impl::video_decoder());
}

}  // namespace
}  // namespace qs::viewer::macos
