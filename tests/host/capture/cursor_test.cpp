/*
 * Checks how the cursor is sampled and how the code decides whether a pointer that the system
 * reports as hidden still counts as visible. A sample carries a PNG and its id, and the PNG is
 * left out when the caller already knows that id. The visibility decision weighs the system's
 * answer against the input times and button flags in a shared activity record. Most tests write
 * that record by hand on a virtual clock; the last one lets a linked input thread fill it.
 */
#include "host/capture/cursor.h"

#include <gtest/gtest.h>

#include "platform/fake/cursor.h"
#include "platform/fake/display_server.h"
#include "platform/fake/input_injector.h"

namespace qs::host::capture {
namespace {

// Builds an image with as many pixels as points, so a point equals a pixel here. The buffer has
// four bytes per pixel, and the two hot spot coordinates differ so that a swap would show.
platform::CursorImage arrow(double points = 16) {
  platform::CursorImage img;
  img.pixel_width = img.pixel_height = static_cast<std::uint32_t>(points);
  img.width = img.height = points;
  img.hot_x = 1;
  img.hot_y = 2;
  img.rgba.assign(static_cast<std::size_t>(points * points * 4), 0x80);
  return img;
}

class Cursor : public ::testing::Test {
 protected:
  void SetUp() override { pointer.set_image(arrow()); }
  platform::fake::FakeCursor pointer;
  VirtualClock clock;
  // Built from the fake pointer and the clock, so it must stay declared after both.
  CursorState state{pointer, clock};
};

TEST_F(Cursor, FirstSampleCarriesThePngAndTheNextNot) {
  auto first = state.sample_job(std::nullopt);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->png);
  // Every PNG file starts with these bytes, so the sample holds an encoded image and not raw
  // pixels.
  EXPECT_EQ(std::vector<std::uint8_t>(first->png->begin(), first->png->begin() + 4),
            (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}));
  EXPECT_EQ(first->id, image_id(*first->png));
  EXPECT_EQ(first->hot_x, 1);
  EXPECT_EQ(first->width, 16);
  EXPECT_TRUE(first->visible);
  // Passing the id of the image already received leaves the PNG out while the id is still
  // reported.
  auto second = state.sample_job(first->id);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->png);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(pointer.image_questions(), 2);  // no seed: drawn every time
}

TEST_F(Cursor, UnchangedSeedReusesTheImage) {
  pointer.set_seed(7);
  auto first = state.sample_job(std::nullopt);
  // No known id is passed, so the PNG is included again, but the seed is still 7 and the image
  // comes from the earlier sample without asking the platform.
  auto again = state.sample_job(std::nullopt);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(pointer.image_questions(), 1);
  EXPECT_EQ(*again->png, *first->png);
  auto other = arrow(24);
  pointer.set_image(other);
  // The new seed is what makes the state ask for the image again. The known id no longer matches,
  // so the PNG is sent along.
  pointer.set_seed(8);
  auto changed = state.sample_job(first->id);
  ASSERT_TRUE(changed && changed->png);
  EXPECT_NE(changed->id, first->id);
  EXPECT_EQ(pointer.image_questions(), 2);
}

TEST_F(Cursor, TooLargeOrMissingImageGivesNoSample) {
  pointer.set_image(arrow(300));  // 600 pixels a side
  EXPECT_FALSE(state.sample_job(std::nullopt));
  pointer.set_image(std::nullopt);
  EXPECT_FALSE(state.sample_job(std::nullopt));
}

TEST_F(Cursor, HiddenByTypingUntilThePointerMoves) {
  EXPECT_TRUE(state.note_cursor_visible(true));
  clock.advance(std::chrono::seconds(5));
  state.activity().key_down_ms = state.input_now();
  clock.advance(std::chrono::seconds(1));
  // A key went down 1 s before the pointer vanished, so typing is taken as the cause. The cause is
  // remembered: the call 3 s later gives the same answer without any new key.
  EXPECT_FALSE(state.note_cursor_visible(false));
  clock.advance(std::chrono::seconds(3));
  EXPECT_FALSE(state.note_cursor_visible(false));
  // Movement after the hiding ends it, even though the system's answer passed in is still false.
  state.activity().pointer_activity_ms = state.input_now();
  EXPECT_TRUE(state.note_cursor_visible(false));
}

TEST_F(Cursor, HiddenByAnApplicationStaysHidden) {
  EXPECT_TRUE(state.note_cursor_visible(true));
  clock.advance(std::chrono::seconds(5));
  state.activity().key_down_ms = 1;  // long ago
  EXPECT_FALSE(state.note_cursor_visible(false));
  state.activity().pointer_activity_ms = state.input_now();
  // The movement that brings the pointer back after typing has no effect here, because no recent
  // key explains the hiding. Only a report of a visible pointer, as in the next call, ends this
  // state.
  EXPECT_FALSE(state.note_cursor_visible(false));
  EXPECT_TRUE(state.note_cursor_visible(true));
}

TEST_F(Cursor, SecondaryButtonHides) {
  state.activity().pointer_activity_ms = 5;
  // The held button alone decides: recent pointer activity does not make up for it until the
  // button is released.
  state.activity().right_button_held = true;
  EXPECT_FALSE(state.note_cursor_visible(false));
  state.activity().right_button_held = false;
  EXPECT_TRUE(state.note_cursor_visible(false));  // unknown cause, the pointer moved: kept visible
}

TEST_F(Cursor, ResetForgetsInputAndState) {
  state.activity().pointer_activity_ms = 5;
  state.activity().button_held = true;
  state.reset_visibility();
  EXPECT_EQ(state.activity().pointer_activity_ms.load(), 0u);
  EXPECT_FALSE(state.activity().button_held.load());
  // In the previous test the same call returned true, because a pointer movement was on record.
  // After the reset there is none, so the system's answer stands.
  EXPECT_FALSE(state.note_cursor_visible(false));
}

TEST_F(Cursor, PointerVisibleAnswersFromARecentSample) {
  pointer.set_visible(false);
  ASSERT_TRUE(state.sample_job(std::nullopt));
  // The count is taken after the sample, so the later comparisons show whether an answer came from
  // that sample or from a new question to the platform.
  const int asked = pointer.visibility_questions();
  clock.advance(std::chrono::milliseconds(50));
  EXPECT_FALSE(state.pointer_visible());
  EXPECT_EQ(pointer.visibility_questions(), asked);
  // 50 ms still counts as recent and 51 ms does not, so the next call asks once more and sees the
  // changed value.
  clock.advance(std::chrono::milliseconds(1));
  pointer.set_visible(true);
  EXPECT_TRUE(state.pointer_visible());
  EXPECT_EQ(pointer.visibility_questions(), asked + 1);
}

TEST(ImageId, DependsOnEveryByte) {
  EXPECT_EQ(image_id({1, 2, 3}), image_id({1, 2, 3}));
  EXPECT_NE(image_id({1, 2, 3}), image_id({1, 2, 4}));
  // The length matters as well as the contents: no bytes and a single zero byte must give
  // different ids.
  EXPECT_NE(image_id({}), image_id({0}));
  std::vector<std::uint8_t> long_one(1000, 9);
  EXPECT_NE(image_id(long_one), image_id(std::vector<std::uint8_t>(999, 9)));
}

// The input thread linked as the program links it: injected keys and moves
// reach the typing heuristic, and a pointer an application hid makes the
// thread move by deltas from a virtual position that stays put.
TEST_F(Cursor, LinkedInputThreadTakesTheHiddenPointerPath) {
  using Msg = protocol::InputMessage;
  auto injector = std::make_shared<platform::fake::RecordingInjector>();
  injector->set_pointer({400, 300});
  input::InputServices services;
  services.make_injector = [injector]() -> Result<std::shared_ptr<platform::InputInjector>> { return injector; };
  services.displays = std::make_shared<platform::fake::FakeDisplayServer>(platform::PixelSize{1920, 1080});
  // The thread and the cursor state share one clock, otherwise the input times recorded by one
  // could not be compared with the other's.
  services.clock = &clock;
  // Linking changes the services, so it has to happen before they are moved into the thread.
  link_input_thread(services, state);
  ASSERT_TRUE(state.pointer_visible());  // seen visible first,
  pointer.set_visible(false);            // then hidden by an application
  auto handle = input::start_thread(std::move(services));
  ASSERT_TRUE(handle);
  // Sends a command and blocks until the thread has answered it. The test uses this as a barrier,
  // so that the event forwarded before has been handled when the results are read.
  auto probe = [&] {
    input::command::Probe p;
    auto answered = p.reply.get_future();
    ASSERT_EQ(handle->commands.try_send(std::move(p)), SendResult::Sent);
    answered.get();
  };
  handle->forward_event(Msg::MouseRelative{5, 0});
  probe();
  handle->forward_event(Msg::MouseRelative{0, 7});
  probe();
  std::vector<platform::MouseEvent> moves;
  // The variant access throws for anything but a mouse event, so this also checks that nothing
  // else was injected.
  for (const auto& e : injector->take_events()) moves.push_back(std::get<platform::MouseEvent>(e));
  ASSERT_EQ(moves.size(), 2u);
  for (const auto& m : moves) {
    EXPECT_EQ(m.x, 400);
    EXPECT_EQ(m.y, 300);
  }
  EXPECT_EQ(moves[0].delta_x, 5);
  EXPECT_EQ(moves[1].delta_y, 7);
  EXPECT_NE(state.activity().pointer_activity_ms.load(), 0u);
  EXPECT_EQ(state.activity().key_down_ms.load(), 0u);
  handle->forward_event(Msg::KeyDown{"KeyA", "a"});
  probe();
  // The virtual clock does not move by itself, so the recorded key time can be compared for
  // equality.
  EXPECT_EQ(state.activity().key_down_ms.load(), state.input_now());
  input::send_command_blocking(*handle, true);
}

}  // namespace
}  // namespace qs::host::capture
