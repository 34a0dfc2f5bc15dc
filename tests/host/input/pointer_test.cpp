/*
 * Checks how pointer positions, relative moves, buttons and scrolling become injected mouse
 * events. The fixture's state carries the target geometry, fractional remainders, held buttons and
 * the last posted position from one call to the next, so the order of calls within a test matters.
 * After a change of displays or target, refresh_pointer_geometry has to run before the next move.
 * Reading mouse_events also clears them, so later checks see only newer events.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/input/keys.h"
#include "host/input/pointer.h"
#include "tests/host/input/support.h"

namespace qs::host::input {
namespace {

using platform::MouseEventType;
using testing::InjectorFixture;
using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct MapCase {
  const char* name;
  TargetDisplay target;
  bool synthetic;
  double x, y;
  double want_x, want_y;
};

class AbsoluteMapping : public InjectorFixture, public ::testing::WithParamInterface<MapCase> {};

TEST_P(AbsoluteMapping, LandsWhereTheTableSays) {
  const auto& c = GetParam();
  // Display 7 lies to the left of the main one and is taller, so its x values are negative and its
  // bottom row is 1199.
  displays.set_displays({{1, 0, 0, 1920, 1080, true}, {7, -1920, 0, 1920, 1200, false}});
  state.env.synthetic = c.synthetic;
  state.target = c.target;
  // The geometry is computed here and kept in the state; the move below works from it, not from
  // the display list.
  refresh_pointer_geometry(state);
  ASSERT_TRUE(absolute_move(state, c.x, c.y));
  auto events = mouse_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, MouseEventType::Moved);
  EXPECT_EQ(events[0].x, c.want_x);
  EXPECT_EQ(events[0].y, c.want_y);
}

// A fraction is scaled by the size minus one and added to the origin, so 1 on display 7 gives
// -1920 + 1919 = -1. The main centre is 0.5 * 1919 = 959.5, rounded to 960. An unknown display
// falls back to the main one. Infinity goes to the far edge on the main display but to the origin
// on a chosen secondary one.
INSTANTIATE_TEST_SUITE_P(
    Targets, AbsoluteMapping,
    ::testing::Values(MapCase{"MainCorner", TargetDisplay::main(), false, 1, 1, 1919, 1079},
                      MapCase{"MainCentre", TargetDisplay::main(), false, 0.5, 0.5, 960, 540},
                      MapCase{"MainClamped", TargetDisplay::main(), false, -0.2, 2, 0, 1079},
                      MapCase{"MainNaN", TargetDisplay::main(), false, kNaN, -kInf, 0, 0},
                      MapCase{"MainInfinity", TargetDisplay::main(), false, kInf, 1e308, 1919, 1079},
                      MapCase{"SecondaryOrigin", TargetDisplay::display(7), false, 0, 0, -1920, 0},
                      MapCase{"SecondaryCorner", TargetDisplay::display(7), false, 1, 1, -1, 1199},
                      MapCase{"SecondaryInfinity", TargetDisplay::display(7), false, kInf, kNaN, -1920, 0},
                      MapCase{"MainById", TargetDisplay::display(1), false, 1, 1, 1919, 1079},
                      MapCase{"UnknownId", TargetDisplay::display(9), false, 1, 1, 1919, 1079},
                      MapCase{"AllDisplays", TargetDisplay::all_displays(), false, 0, 1, -1920, 1199},
                      MapCase{"AllDisplaysFar", TargetDisplay::all_displays(), false, 1, 0, 1919, 0},
                      MapCase{"SyntheticAll", TargetDisplay::all_displays(), true, 1, 1, 1919, 1079}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InjectorFixture, HugeDisplayBoundsSaturateInsteadOfOverflowing) {
  // The second display has a NaN origin and a negative height. The third lies beyond the 32-bit
  // signed range, though its size still fits 32 unsigned bits.
  displays.set_displays({{1, 0, 0, 1920, 1080, true}, {2, kNaN, 1e300, 1e300, -5, false},
                         {3, 3e9, -3e9, 4e9, 4e9, false}});
  state.target = TargetDisplay::all_displays();
  refresh_pointer_geometry(state);
  // The bounding box is wider than 32 bits: no target, the main display.
  EXPECT_FALSE(state.geometry.target);
  state.target = TargetDisplay::display(3);
  refresh_pointer_geometry(state);
  ASSERT_TRUE(state.geometry.target);
  // The origin saturates on both axes while the size is kept. The lowest value is written as a
  // subtraction because 2147483648 does not fit an int.
  EXPECT_EQ(*state.geometry.target, (Rect{2147483647, -2147483647 - 1, 4000000000u, 4000000000u}));
  ASSERT_TRUE(absolute_move(state, 1, 1));
  auto e = mouse_events().at(0);
  // The origin is already at the 32-bit maximum, so adding the width must saturate and not wrap
  // round.
  EXPECT_EQ(e.x, 2147483647);
  EXPECT_EQ(e.y, 1852516351);  // -2^31 + 3999999999
}

TEST_F(InjectorFixture, VirtualDisplaySizeWins) {
  // Width sits in the upper 32 bits and height in the lower 32. The corner becomes 1279, 719
  // although the target asks for all displays.
  state.env.virtual_display_size = [] { return (std::uint64_t{1280} << 32) | 720; };
  state.target = TargetDisplay::all_displays();
  refresh_pointer_geometry(state);
  ASSERT_TRUE(absolute_move(state, 1, 1));
  auto e = mouse_events().at(0);
  EXPECT_EQ(e.x, 1279);
  EXPECT_EQ(e.y, 719);
}

TEST_F(InjectorFixture, RemaindersCarryAcrossRelativeMoves) {
  injector.set_pointer({100, 100});
  // Moves round to the nearest pixel and carry the rest. 0.4 posts nothing, 0.8 posts 1 and leaves
  // -0.2, and the third move brings that to 0.2, which again posts nothing.
  ASSERT_TRUE(relative_move(state, 0.4, 0));
  EXPECT_TRUE(mouse_events().empty());
  ASSERT_TRUE(relative_move(state, 0.4, 0));
  auto e = mouse_events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].x, 101);
  EXPECT_EQ(e[0].delta_x, 1);
  EXPECT_DOUBLE_EQ(state.remainder.x, -0.2);
  ASSERT_TRUE(relative_move(state, 0.4, 0));
  EXPECT_TRUE(mouse_events().empty());
  EXPECT_NEAR(state.remainder.x, 0.2, 1e-12);
}

TEST_F(InjectorFixture, RelativeMovesClampToTheDisplay) {
  injector.set_pointer({1900, 5});
  ASSERT_TRUE(relative_move(state, 1e300, -1e300));
  auto e = mouse_events().at(0);
  EXPECT_EQ(e.x, 1919);
  EXPECT_EQ(e.y, 0);
  // Only the position is held to the display. The delta fields saturate at the 64-bit limits, so
  // they still tell which way the move went.
  EXPECT_EQ(e.delta_x, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(e.delta_y, std::numeric_limits<std::int64_t>::min());
}

TEST_F(InjectorFixture, NonFiniteDeltasAreRefused) {
  auto r = relative_move(state, kNaN, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "non-finite mouse delta");
  auto w = scroll(state, 0, kInf);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "non-finite scroll delta");
  EXPECT_TRUE(injector.events().empty());
}

TEST_F(InjectorFixture, HiddenCursorMovesOnlyInTheDeltaFields) {
  injector.set_pointer({500, 400});
  visible = false;
  ASSERT_TRUE(relative_move(state, 10, 5));
  advance(10ms);
  ASSERT_TRUE(relative_move(state, -3, 2));
  auto e = mouse_events();
  ASSERT_EQ(e.size(), 2u);
  for (const auto& ev : e) {
    // With the cursor hidden the position stays put, and the motion is reported only in the
    // deltas.
    EXPECT_EQ(ev.x, 500);
    EXPECT_EQ(ev.y, 400);
  }
  EXPECT_EQ(e[0].delta_x, 10);
  EXPECT_EQ(e[1].delta_x, -3);
  EXPECT_EQ(e[1].delta_y, 2);
  // Shown again: the pointer moves from the window server's position.
  visible = true;
  // The 100 ms pause outlasts the time for which the last posted position is preferred, so the
  // move starts from 50, 60 and not from 500, 400.
  injector.set_pointer({50, 60});
  advance(100ms);
  ASSERT_TRUE(relative_move(state, 1, 1));
  auto shown = mouse_events().at(0);
  EXPECT_EQ(shown.x, 51);
  EXPECT_EQ(shown.y, 61);
}

TEST_F(InjectorFixture, PostedPositionWinsForSixtyMilliseconds) {
  ASSERT_TRUE(absolute_move(state, 0.5, 0.5));
  // Starting from this stale position would give 1. Within the period the move starts from the
  // posted 960 instead and gives 961.
  injector.set_pointer({0, 0});  // the window server lags behind
  advance(59ms);
  ASSERT_TRUE(relative_move(state, 1, 0));
  EXPECT_EQ(mouse_events().back().x, 961);
  // The previous move posted a new position, so the period is counted from that move and not from
  // the first one.
  advance(60ms);
  ASSERT_TRUE(relative_move(state, 1, 0));
  // The fake follows posted events: read back from it after the cache.
  EXPECT_EQ(mouse_events().back().x, 962);
  EXPECT_GE(injector.location_reads(), 2);
}

TEST_F(InjectorFixture, ClickCountsFollowTimeAndDistance) {
  state.double_click_interval = 500ms;
  // Dividing by the size minus one undoes the absolute mapping, so 100 / w lands on pixel 100.
  const double w = 1919, h = 1079;
  ASSERT_TRUE(button(state, 0, true, 100 / w, 100 / h));
  ASSERT_TRUE(button(state, 0, false, 100 / w, 100 / h));
  advance(300ms);
  ASSERT_TRUE(button(state, 0, true, 103 / w, 100 / h));
  ASSERT_TRUE(button(state, 0, false, 103 / w, 100 / h));
  advance(100ms);
  // This press comes in time, but it is 5 pixels from the last one, at 103, so the count restarts
  // at 1. The second press was 3 pixels away and still counted as a double click.
  ASSERT_TRUE(button(state, 0, true, 108 / w, 100 / h));
  auto e = mouse_events();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].type, MouseEventType::LeftDown);
  EXPECT_EQ(e[0].click_state, 1);
  EXPECT_EQ(e[1].type, MouseEventType::LeftUp);
  // A release repeats the count of its own press.
  EXPECT_EQ(e[1].click_state, 1);
  EXPECT_EQ(e[2].click_state, 2);
  EXPECT_EQ(e[3].click_state, 2);
  EXPECT_EQ(e[4].click_state, 1);
}

TEST_F(InjectorFixture, SlowSecondPressCountsOne) {
  state.double_click_interval = 500ms;
  ASSERT_TRUE(button(state, 2, true, -1, -1));
  ASSERT_TRUE(button(state, 2, false, -1, -1));
  // One millisecond beyond the interval is enough to make this a new single click.
  advance(501ms);
  ASSERT_TRUE(button(state, 2, true, -1, -1));
  auto e = mouse_events();
  EXPECT_EQ(e[2].type, MouseEventType::RightDown);
  EXPECT_EQ(e[2].button, platform::MouseButton::Right);
  // Input button 2 is the right button, which the event numbers 1, so the two numberings must not
  // be mixed.
  EXPECT_EQ(e[2].button_number, 1);
  EXPECT_EQ(e[2].click_state, 1);
}

TEST_F(InjectorFixture, DragsFollowTheFirstPressedButton) {
  ASSERT_TRUE(button(state, 2, true, -1, -1));
  ASSERT_TRUE(button(state, 0, true, -1, -1));
  ASSERT_TRUE(absolute_move(state, 0.5, 0.5));
  auto e = mouse_events().back();
  // Both buttons are down, and the one pressed first names the drag. Once it is released the drag
  // passes to the button still held.
  EXPECT_EQ(e.type, MouseEventType::RightDragged);
  EXPECT_EQ(e.click_state, 1);
  ASSERT_TRUE(button(state, 2, false, -1, -1));
  ASSERT_TRUE(relative_move(state, 3, 0));
  EXPECT_EQ(mouse_events().back().type, MouseEventType::LeftDragged);
  EXPECT_TRUE(state.button_held());
  EXPECT_FALSE(state.right_button_held());
}

TEST_F(InjectorFixture, BackAndForwardButtons) {
  ASSERT_TRUE(button(state, 4, true, -1, -1));
  ASSERT_TRUE(relative_move(state, 2, 0));
  auto e = mouse_events();
  EXPECT_EQ(e[0].type, MouseEventType::OtherDown);
  EXPECT_EQ(e[0].button, platform::MouseButton::Center);
  // The event type and the button field do not tell the extra buttons apart; the button number
  // does, and the drag has to carry it too.
  EXPECT_EQ(e[0].button_number, 4);
  EXPECT_EQ(e[1].type, MouseEventType::OtherDragged);
  EXPECT_EQ(e[1].button_number, 4);
  // Button 5 is ignored, yet the call succeeds.
  EXPECT_TRUE(button(state, 5, true, -1, -1));
  EXPECT_TRUE(injector.events().empty());
}

TEST_F(InjectorFixture, ScrollCarriesFractions) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(scroll(state, 0, 2.7));
  auto e = injector.take_events();
  ASSERT_EQ(e.size(), 3u);
  // Scrolling cuts off the fraction where moves round it. 2.7 posts 2 and keeps 0.7, then 3.4
  // posts 3 and keeps 0.4, then 3.1 posts 3 and keeps 0.1. The sign is flipped on the way out.
  EXPECT_EQ(std::get<platform::ScrollEvent>(e[0]).wheel1, -2);
  EXPECT_EQ(std::get<platform::ScrollEvent>(e[1]).wheel1, -3);
  EXPECT_EQ(std::get<platform::ScrollEvent>(e[2]).wheel1, -3);
  EXPECT_NEAR(state.scroll_remainder.y, 0.1, 1e-9);
}

TEST_F(InjectorFixture, ScrollSaturatesAtTheThirtyTwoBitEdges) {
  // Each amount is first limited to the signed 32-bit range and then negated, so the vertical
  // result stops at -2147483647, one short of the lowest value.
  ASSERT_TRUE(scroll(state, -1e300, 1e300));
  auto e = std::get<platform::ScrollEvent>(injector.take_events().at(0));
  EXPECT_EQ(e.wheel1, -2147483647);
  EXPECT_EQ(e.wheel2, 2147483647);  // -(-2^31) saturates
}

TEST_F(InjectorFixture, HeldModifiersDecoratePointerEvents) {
  ASSERT_TRUE(key_down(state, "ShiftLeft", "Shift"));
  ASSERT_TRUE(key_down(state, "Fn", ""));  // not in the table, no key: nothing held
  ASSERT_TRUE(key_down(state, "CapsLock", "CapsLock"));
  ASSERT_TRUE(button(state, 0, true, -1, -1));
  injector.take_events();
  // Put in by hand because key_down holds nothing for Fn. The flags are taken from the codes in
  // the map, so the stored character does not matter.
  state.held_keys.emplace("Fn", MappedKey{char32_t{'x'}});
  ASSERT_TRUE(scroll(state, 0, 5));
  auto sc = std::get<platform::ScrollEvent>(injector.take_events().at(0));
  EXPECT_EQ(sc.flags, platform::flags::kNonCoalesced | platform::flags::kShift | platform::flags::kSecondaryFn);
  state.held_keys.erase("Fn");
  ASSERT_TRUE(key_up(state, "ShiftLeft", "Shift"));
  ASSERT_TRUE(button(state, 0, false, -1, -1));
  // CapsLock is still held at this point but adds no flag; only Shift and Fn did, and both are
  // gone.
  EXPECT_EQ(mouse_events().back().flags, platform::flags::kNonCoalesced);
}

TEST_F(InjectorFixture, UnreadablePointerAbortsTheMove) {
  // No position has been posted yet, so the move depends on this read. When it fails, nothing is
  // posted from a guessed position.
  injector.set_pointer_unreadable(true);
  auto r = relative_move(state, 4, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "could not read mouse position");
  EXPECT_TRUE(injector.events().empty());
}

}  // namespace
}  // namespace qs::host::input
