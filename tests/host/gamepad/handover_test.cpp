/*
 * Checks how viewer gamepad values become a pad state and how a slot's controller passes from one
 * viewer session to the next. Mapping runs a table of raw values straight through
 * state_from_values. Handover feeds messages to handle_gp, calls the parking functions itself and
 * compares the exact commands queued on a channel. SessionHandover applies the same commands to a
 * passthrough and checks the frames that reach the fake app. Time moves only when a test advances
 * the virtual clock, and a parked controller expires only when expire_parked is then called.
 */
#include "host/gamepad/handover.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/host/gamepad/passthrough_support.h"
#include "tests/support/case_name.h"
#include "tests/support/log_capture.h"

namespace qs::host::gamepad {
namespace {

using namespace std::chrono_literals;
using testing::plug_frame;
using testing::report_frame;

// The viewer's values and the state they give.
struct MapCase {
  const char* what;
  // Buttons by index; entries left out count as released, so {1.0f} is enough to press button 0.
  std::vector<float> b;
  // Axes in the order left x, left y, right x, right y; missing ones read as centred.
  std::vector<float> a;
  PadState expected;
};
std::string describe(const MapCase& c) { return c.what; }

class Mapping : public ::testing::TestWithParam<MapCase> {};
TEST_P(Mapping, ViewerValuesBecomeAPadState) {
  EXPECT_EQ(state_from_values(GetParam().b, GetParam().a), GetParam().expected);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Everything defaults to rest, so a case spells out just what differs. The arguments are
// positional: with(0, 0, 0, 0, 0, 127) sets lt alone.
PadState with(std::uint16_t buttons = 0, std::int16_t lx = 0, std::int16_t ly = 0, std::int16_t rx = 0,
              std::int16_t ry = 0, std::uint8_t lt = 0, std::uint8_t rt = 0) {
  return PadState{buttons, lx, ly, rx, ry, lt, rt};
}
// The index must be below n, since out[i] is not bounds-checked.
std::vector<float> only(std::size_t i, float v, std::size_t n = 17) {
  std::vector<float> out(n, 0.0f);
  out[i] = v;
  return out;
}

// Scaled values lose their fraction: 0.5 * 255 = 127.5 gives 127, and 0.5 * 32767 = 16383.5 gives
// 16383. Vertical axes change sign, so 1.0 on ly gives -32767 and -infinity gives 32767. Buttons 6
// and 7 fill lt and rt and set no button bit; the other 15 of the 17 set one bit each, which is
// why all ones give 0xF7FF, a mask of 15 bits. NaN reads as zero, and out-of-range values clamp to
// the ends.
INSTANTIATE_TEST_SUITE_P(
    Table, Mapping,
    ::testing::Values(
        MapCase{"A alone", {1.0f}, {}, with(button::kA)}, MapCase{"half is released", {0.5f}, {}, with()},
        MapCase{"just above half", {0.51f}, {}, with(button::kA)},
        MapCase{"lt half", only(6, 0.5f), {}, with(0, 0, 0, 0, 0, 127)},
        MapCase{"rt above one", only(7, 2.0f), {}, with(0, 0, 0, 0, 0, 0, 255)},
        MapCase{"rt negative", only(7, -1.0f), {}, with()},
        MapCase{"ly up", {}, {0, 1.0f}, with(0, 0, -32767)}, MapCase{"lx left", {}, {-1.0f}, with(0, -32767)},
        MapCase{"rx half", {}, {0, 0, 0.5f}, with(0, 0, 0, 16383)},
        MapCase{"ry down", {}, {0, 0, 0, 1.0f}, with(0, 0, 0, 0, -32767)},
        MapCase{"NaN everywhere", std::vector<float>(17, kNaN), std::vector<float>(4, kNaN), with()},
        MapCase{"infinities", {kInf, -kInf, 0, 0, 0, 0, kInf, -kInf}, {kInf, -kInf, -kInf, kInf},
                with(button::kA, 32767, 32767, -32767, -32767, 255, 0)},
        MapCase{"values past the table are ignored", std::vector<float>(32, 1.0f), std::vector<float>(16, 0.0f),
                with(0xF7FF, 0, 0, 0, 0, 255, 255)},
        MapCase{"B", only(1, 1), {}, with(button::kB)}, MapCase{"X", only(2, 1), {}, with(button::kX)},
        MapCase{"Y", only(3, 1), {}, with(button::kY)}, MapCase{"LB", only(4, 1), {}, with(button::kLeftShoulder)},
        MapCase{"RB", only(5, 1), {}, with(button::kRightShoulder)},
        MapCase{"back", only(8, 1), {}, with(button::kBack)}, MapCase{"start", only(9, 1), {}, with(button::kStart)},
        MapCase{"L3", only(10, 1), {}, with(button::kLeftStick)},
        MapCase{"R3", only(11, 1), {}, with(button::kRightStick)}, MapCase{"up", only(12, 1), {}, with(button::kUp)},
        MapCase{"down", only(13, 1), {}, with(button::kDown)}, MapCase{"left", only(14, 1), {}, with(button::kLeft)},
        MapCase{"right", only(15, 1), {}, with(button::kRight)}, MapCase{"home", only(16, 1), {}, with(button::kHome)}),
    test::DescribedName{});

// The hand-over on a virtual clock; the commands it sends land in a channel
// the test reads (no passthrough thread).
class Handover : public ::testing::Test {
 protected:
  Handover() {
    (void)test::log_lines();
    auto [tx, rx] = make_command_channel<PadCommand>(kUnbounded);
    handle.sender.emplace(std::move(tx));
    commands.emplace(std::move(rx));
    handle.clock = &clock;
  }
  // Drains the channel, so a second call in the same test returns only what was sent since the
  // first.
  std::vector<PadCommand> sent() {
    std::vector<PadCommand> out;
    while (auto c = commands->try_recv()) out.push_back(std::move(*c));
    return out;
  }
  void gp(std::size_t slot, std::vector<float> b, std::vector<float> a = {}, std::optional<std::string> k = {}) {
    handle_gp(handle, slot, b, a, k);
  }

  // Declared before the handle, which keeps a pointer to it, so the clock is destroyed after the
  // handle.
  VirtualClock clock;
  GamepadHandle handle;
  std::optional<CommandReceiver<PadCommand>> commands;
};

PadCommand state_of(std::uint8_t slot, PadState s) { return pad_command::State{slot, s}; }

TEST_F(Handover, TheSameStateWithinFourSecondsIsSentOnce) {
  gp(0, {1.0f});
  // No expiry pass runs here, so the slot is still live at 4 s and the identical state adds no
  // command.
  clock.advance(4s);
  gp(0, {1.0f});
  EXPECT_EQ(sent(), (std::vector<PadCommand>{state_of(0, with(button::kA))}));
}

TEST_F(Handover, SilenceParksAndTheNextStateIsATakeOver) {
  gp(0, {1.0f});
  // The silence limit is exclusive: a pass at exactly 4 s leaves the slot alone, and one 1 ms
  // later parks it.
  clock.advance(4s);
  expire_parked(handle, clock.now());
  EXPECT_FALSE(handle.slots[0].parked_until);
  clock.advance(1ms);
  expire_parked(handle, clock.now());
  EXPECT_EQ(handle.slots[0].parked_until, clock.now() + kParkTime);
  EXPECT_TRUE(test::logged("controller 1 at rest for 120 s for whoever takes it over (no longer reported by the viewer)"));
  // These are the same values as before parking, yet they must be sent again: Neutral released the
  // button in between, and dropping them as a repeat would leave it released.
  gp(0, {1.0f});
  EXPECT_TRUE(test::logged("controller 1 taken over by this session"));
  EXPECT_FALSE(handle.slots[0].parked_until);
  EXPECT_EQ(sent(), (std::vector<PadCommand>{state_of(0, with(button::kA)), pad_command::Neutral{0},
                                             state_of(0, with(button::kA))}));
}

TEST_F(Handover, AnEmptyMessageParksOnlyASlotThatSentSomething) {
  // The slot has no state yet, so there is nothing to park and no Neutral may go out.
  gp(2, {});
  EXPECT_FALSE(handle.slots[2].last_state_time);
  EXPECT_TRUE(sent().empty());
  gp(2, {0.0f}, {0.5f});
  gp(2, {});
  // Log lines count controllers from 1, so slot 2 appears as controller 3.
  EXPECT_TRUE(test::logged("controller 3 at rest for 120 s for whoever takes it over (disconnected on the viewer)"));
  EXPECT_EQ(sent(), (std::vector<PadCommand>{state_of(2, with(0, 16383)), pad_command::Neutral{2}}));
}

TEST_F(Handover, ParkedControllerIsRemovedAtTheFirstPassAfter120Seconds) {
  gp(1, {1.0f});
  const Instant parked = clock.now();
  park(handle, 1, parked, "the session ended");
  clock.advance(60s);
  // Parking again does not extend the deadline.
  park(handle, 1, clock.now(), "the session ended");
  EXPECT_EQ(handle.slots[1].parked_until, parked + kParkTime);
  // This makes 119.999 s since the first parking, still held; the next millisecond reaches 120 s,
  // and the deadline itself counts as expired. Had the second park call restarted the time, the
  // slot would last until 180 s.
  clock.advance(60s - 1ms);
  expire_parked(handle, clock.now());
  EXPECT_TRUE(handle.slots[1].parked_until);
  clock.advance(1ms);
  expire_parked(handle, clock.now());
  EXPECT_FALSE(handle.slots[1].parked_until);
  // Removal also forgets the last state sent, and with no other slot parked or live no further
  // expiry pass is wanted.
  EXPECT_FALSE(handle.slots[1].last_sent);
  EXPECT_FALSE(expiry_wanted(handle));
  EXPECT_EQ(sent(), (std::vector<PadCommand>{state_of(1, with(button::kA)), pad_command::Neutral{1},
                                             pad_command::Remove{1, "no session took it over"}}));
}

TEST_F(Handover, KindChangeReplacesTheControllerAndResendsTheState) {
  gp(0, {1.0f});
  // The buttons are unchanged, but the new kind means a new controller, so Kind goes first and the
  // state follows it. The third message repeats both kind and state and sends nothing.
  gp(0, {1.0f}, {}, "ps");
  gp(0, {1.0f}, {}, "ps");
  // A kind longer than 8 bytes, or too many values: the message is ignored.
  gp(0, {0.0f}, {}, "playstation");
  // One value past each limit: 32 buttons and 16 axes are the most a message may carry. The
  // ignored messages hold released buttons, so accepting one would show up as an extra State
  // command.
  gp(0, std::vector<float>(33, 0.0f));
  gp(0, {0.0f}, std::vector<float>(17, 0.0f));
  // An empty message never changes the kind.
  gp(0, {}, {}, "xbox");
  EXPECT_EQ(handle.kinds[0], PadKind::PlayStation);
  EXPECT_EQ(sent(), (std::vector<PadCommand>{state_of(0, with(button::kA)), pad_command::Kind{0, PadKind::PlayStation},
                                             state_of(0, with(button::kA)), pad_command::Neutral{0}}));
}

TEST_F(Handover, SlotsAboveThreeAreIgnored) {
  // Slot 4 is the first index out of range; the valid ones are 0 to 3.
  gp(4, {1.0f}, {}, "ps");
  park(handle, 7, clock.now(), "the session ended");
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(expiry_wanted(handle));
}

TEST_F(Handover, ReleasedInputLeavesSentSlotsNeutralAndShutdownReleasesAll) {
  gp(0, {1.0f});
  gp(3, {0.0f, 1.0f});
  neutral_all(handle);
  // The slot now holds a resting state rather than none, so its controller stays in use. Slots 1
  // and 2 never sent anything and get no Neutral.
  EXPECT_EQ(handle.slots[0].last_sent, PadState{});
  shutdown(handle);
  EXPECT_FALSE(expiry_wanted(handle));
  EXPECT_EQ(sent(), (std::vector<PadCommand>{state_of(0, with(button::kA)), state_of(3, with(button::kB)),
                                             pad_command::Neutral{0}, pad_command::Neutral{3},
                                             pad_command::ReleaseAll{}}));
}

// Viewer A's controllers are parked when its session ends; viewer B takes
// them over within 120 s without the app seeing them unplugged; parked again
// and not taken over, they are unplugged 120 s later. The commands drive a
// passthrough and its fake app on the same virtual clock.
class SessionHandover : public testing::PassthroughFixture {
 protected:
  SessionHandover() {
    auto [tx, rx] = make_command_channel<PadCommand>(kUnbounded);
    handle.sender.emplace(std::move(tx));
    commands.emplace(std::move(rx));
    handle.clock = &clock;
  }
  // Hands what the owner sent to the passthrough and runs it.
  void deliver() {
    while (auto c = commands->try_recv()) apply(std::move(*c));
    run_until(clock.now());
  }
  void session_ended() {
    // Parks every slot, used or not; the unused ones produce no frames.
    for (std::size_t slot = 0; slot < kSlots; ++slot) park(handle, slot, clock.now(), "the session ended");
    deliver();
  }
  void wait(Duration d) {
    const Instant end = clock.now() + d;
    while (clock.now() < end) {
      // Steps of at most 1 s give expiry a pass each second, as one big jump would run it just
      // once at the end. The last step is shortened to land on the end: 2.5 s runs as 1, 1 and
      // 0.5.
      clock.advance(std::min<Duration>(1s, end - clock.now()));
      expire_parked(handle, clock.now());
      deliver();
    }
  }
  void gp(std::size_t slot, std::vector<float> b, std::vector<float> a = {}) {
    handle_gp(handle, slot, b, a, std::nullopt);
    deliver();
  }
  // Counts what the app's thread has read so far. It records a plug-in or unplug before
  // acknowledging it, but reports get no acknowledgement, so tests wait for those by frame count.
  std::size_t count(PadFrameKind kind) {
    std::size_t n = 0;
    for (const auto& f : app().frames()) n += f.kind == kind;
    return n;
  }

  GamepadHandle handle;
  std::optional<CommandReceiver<PadCommand>> commands;
};

TEST_F(SessionHandover, ViewerBTakesOverWithin120SecondsAndUnusedControllersGoAfter120) {
  // Viewer A plays with two controllers.
  gp(0, {1.0f});
  gp(1, {0.0f, 1.0f});
  EXPECT_EQ(count(PadFrameKind::PlugIn), 2u);
  session_ended();
  // Both are held with nothing pressed.
  app().wait_frames(7);
  // Sequence numbers start at 1, so the frame at index 5 carries 6. The five before it are the
  // opening unplugAll and a plug-in and a report for each controller.
  EXPECT_EQ(app().frames()[5], report_frame(0, 6, PadState{}));
  EXPECT_EQ(app().frames()[6], report_frame(1, 7, PadState{}));
  wait(100s);
  // Viewer B's first controller arrives: the parked one is taken over.
  gp(0, {0.0f, 0.0f, 1.0f});
  EXPECT_TRUE(test::logged("controller 1 taken over by this session"));
  EXPECT_EQ(app().wait_frames(8)[7].frame, report_frame(0, 8, PadState{button::kX}));
  EXPECT_EQ(count(PadFrameKind::PlugIn), 2u);
  EXPECT_EQ(count(PadFrameKind::Unplug), 0u);
  // Viewer B keeps controller 1 busy; controller 2 was never taken over.
  for (int i = 0; i < 7; ++i) {
    // Gaps of 3 s stay under the 4 s silence limit, so controller 1 is not parked. Seven of them
    // bring the time since parking from 100 s to 121 s, past controller 2's deadline at 120 s.
    wait(3s);
    gp(0, {0.0f, 0.0f, i % 2 ? 1.0f : 0.0f});
  }
  EXPECT_EQ(count(PadFrameKind::Unplug), 1u);
  EXPECT_TRUE(test::logged("controller 2 removed (no session took it over)"));
  const auto frames = app().frames();
  const auto unplug = std::find_if(frames.begin(), frames.end(),
                                   [](const PadFrame& f) { return f.kind == PadFrameKind::Unplug; });
  EXPECT_EQ(unplug->app_slot, 1);
  // Viewer B leaves too: 120 s later controller 1 is gone as well.
  session_ended();
  // The 120 s run from this second parking, not from the first: nothing more goes at 119 s, and
  // the last second removes controller 1.
  wait(119s);
  EXPECT_EQ(count(PadFrameKind::Unplug), 1u);
  wait(1s);
  EXPECT_EQ(count(PadFrameKind::Unplug), 2u);
  EXPECT_FALSE(state.slots[0].plugged);
  EXPECT_FALSE(state.slots[1].plugged);
}

}  // namespace
}  // namespace qs::host::gamepad
