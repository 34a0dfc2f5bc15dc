// The advanced streaming settings sheet: values from the status, the words
// it saves, keys that save or cancel, and its layout.
#include <gtest/gtest.h>

#include "menubar/ui/sheet.h"

namespace qs::menubar {
namespace {

using Words = std::vector<std::string>;

// An empty optional stands for a setting the status does not carry, for which the sheet shows its
// default.
HostStatus status_with(std::optional<std::string> encoder, std::optional<std::int64_t> fps,
                       std::optional<std::int64_t> kbps) {
  HostStatus s;
  s.encoder_preference = std::move(encoder);
  s.max_fps = fps;
  s.max_bitrate_kbps = kbps;
  return s;
}

TEST(AdvancedSheetValues, FromTheStatusWithinBounds) {
  struct Case {
    HostStatus status;
    int encoder;
    const char* fps;
    const char* bitrate;
  };
  // The status counts kilobits and the field shows megabits with one decimal. 250 is 0.25 and is
  // raised to the minimum 0.5; 12345 is 12.345 and shows 12.3; 400000 is 400 and is held at 200.0.
  // Frame rates stay within 1 to 120, and missing values give the first encoder, 120 and 100.0.
  const Case cases[] = {
      {status_with("software", 240, 250), 2, "120", "0.5"},
      {status_with(std::nullopt, std::nullopt, std::nullopt), 0, "120", "100.0"},
      {status_with("auto", 0, 12345), 0, "1", "12.3"},
      {status_with("hardware", 45, 400000), 1, "45", "200.0"},
  };
  for (const auto& c : cases) {
    AdvancedSheet sheet(c.status, false);
    EXPECT_EQ(sheet.encoder().selected_index(), c.encoder);
    EXPECT_EQ(sheet.fps().field().text(), c.fps);
    EXPECT_EQ(sheet.bitrate().field().text(), c.bitrate);
  }
}

TEST(AdvancedSheetSave, WordsInKilobits) {
  const std::pair<double, const char*> cases[] = {{12.5, "12500"}, {0.5, "500"}, {200.0, "200000"}};
  for (const auto& [mbit, kbit] : cases) {
    AdvancedSheet sheet(status_with("software", 60, 8000), true);
    // Replaces the 8 megabits from the status, so the saved word must come from the box.
    sheet.bitrate().set(mbit);
    std::optional<Words> got;
    int calls = 0;
    sheet.on_close = [&](std::optional<Words> w) {
      got = std::move(w);
      ++calls;
    };
    sheet.window().mouse_down(sheet.save_button().to_window({20, 20}));
    sheet.window().mouse_up(sheet.save_button().to_window({20, 20}));
    // A sheet closes once: the click and this direct call together must give a single on_close.
    sheet.finish(true);
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(got);
    // The bitrate goes back to kilobits as a whole number, so 12.5 is saved as 12500.
    EXPECT_EQ(*got, (Words{"settings", "--encoder", "software", "--fps", "60", "--bitrate", kbit}));
  }
}

TEST(AdvancedSheetKeys, ReturnSavesTheTypedValueAndEscapeRunsNothing) {
  AdvancedSheet sheet(status_with(std::nullopt, std::nullopt, std::nullopt), false);
  std::optional<Words> got;
  sheet.on_close = [&](std::optional<Words> w) { got = std::move(w); };
  sheet.window().make_first_responder(&sheet.fps().field());
  // Empties the default 120 first, so that the two typed digits make 45 by themselves.
  sheet.fps().field().set_text("");
  for (const char* c : {"4", "5"}) sheet.window().key_down(KeyEvent{0, c, false});
  // The field still has the focus here, so Return has to take over the typed text before the words
  // are built.
  sheet.window().key_down(KeyEvent{keys::kReturn, "\r", false});
  ASSERT_TRUE(got);
  // Index 4 is the word after --fps.
  EXPECT_EQ((*got)[4], "45");
  EXPECT_FALSE(sheet.open());

  AdvancedSheet cancelled(status_with(std::nullopt, std::nullopt, std::nullopt), false);
  int calls = 0;
  // Starts as an empty list rather than as no value, so the last check can only pass if on_close
  // really handed over nullopt.
  std::optional<Words> none{Words{}};
  cancelled.on_close = [&](std::optional<Words> w) {
    none = std::move(w);
    ++calls;
  };
  cancelled.window().key_down(KeyEvent{keys::kEscape, "\x1b", false});
  // Return after Escape reaches a closed sheet and must neither save nor call on_close again.
  cancelled.window().key_down(KeyEvent{keys::kReturn, "\r", false});
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(none);
}

TEST(AdvancedSheetLayout, ButtonsAndDefaults) {
  AdvancedSheet running(status_with("hardware", 30, 5000), true);
  EXPECT_EQ(running.save_button().title(), "Save and restart host");
  // A button's frame includes a 4-point focus margin around what is painted, so these checks
  // correct by 4 to compare visible edges. The visible right edge at 536 leaves 24 points of the
  // 560 wide sheet.
  EXPECT_EQ(running.save_button().frame().right() - 4, 536);
  // The visible gap between the two buttons is 8 points.
  EXPECT_EQ(running.cancel_button().frame().right() - 4, running.save_button().frame().x + 4 - 8);
  EXPECT_EQ(running.defaults_button().frame().x + 4, 24);
  EXPECT_EQ(running.content()->frame().w, 560);
  EXPECT_EQ(running.content()->frame().h, running.save_button().frame().y + 4 + 56);
  // Defaults puts back the values shown for an empty status, here from hardware, 30 and 5
  // megabits, and leaves the sheet open so that they can still be saved or dropped.
  running.window().mouse_down(running.defaults_button().to_window({20, 20}));
  running.window().mouse_up(running.defaults_button().to_window({20, 20}));
  EXPECT_EQ(running.encoder().selected_index(), 0);
  EXPECT_EQ(running.fps().value(), 120);
  EXPECT_EQ(running.bitrate().value(), 100);
  EXPECT_TRUE(running.open());
  AdvancedSheet stopped(status_with(std::nullopt, std::nullopt, std::nullopt), false);
  EXPECT_EQ(stopped.save_button().title(), "Save settings");
}

}  // namespace
}  // namespace qs::menubar
