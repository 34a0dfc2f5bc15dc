// The window layer's alert: it reaches the platform's layer (a text with a
// NUL shows nothing).
#include <gtest/gtest.h>

#include "platform/fake/alert.h"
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

}  // namespace
}  // namespace qs::viewer
