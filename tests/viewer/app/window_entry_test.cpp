// The window entry of this build: the alert reaches the platform's layer
// (a text with a NUL shows nothing), and the windowed run fails clearly.
#include <gtest/gtest.h>

#include "base/async.h"
#include "platform/fake/alert.h"
#include "viewer/app/launch_options.h"
#include "viewer/app/window_entry.h"

namespace qs::viewer {
namespace {

TEST(MacosAlert, ShowsThroughTheLayerAndSkipsNul) {
  auto layer = std::make_shared<platform::fake::RecordingAlert>();
  macos::set_alert_layer(layer);
  macos::alert("Quillstone could not start: x.");
  macos::alert(std::string_view("a\0b", 3));
  // The first layer stays.
  macos::set_alert_layer(std::make_shared<platform::fake::RecordingAlert>());
  macos::alert("second");
  EXPECT_EQ(layer->shown(), (std::vector<std::string>{"Quillstone could not start: x.", "second"}));
}

TEST(MacosRun, FailsClearlyWithoutAWindowLayer) {
  auto result = macos::run(std::make_unique<Runtime>(1), nullptr, LaunchOptions{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "the window layer is not available in this build");
}

}  // namespace
}  // namespace qs::viewer
