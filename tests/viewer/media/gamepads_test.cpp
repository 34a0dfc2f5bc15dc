// The controller thread on scripted pads and the virtual clock: slots, the
// once-a-second repeat, rounding, the PlayStation check, disconnects, the
// window going to the background and back, and session changes.
#include "viewer/media/gamepads.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/fake/game_controllers.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace qs::viewer::gamepads {
namespace {

using namespace std::chrono_literals;
using platform::PadAxis;
using platform::PadButton;
using protocol::input::Gamepad;

// Stands in for the window's connection and records what is queued.
class RecordingLink final : public Link {
 public:
  bool session_running() const override { return session.load(); }
  bool controller_input() const override { return switch_on.load(); }
  void input(protocol::InputMessage message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::get<Gamepad>(message));
  }
  std::vector<Gamepad> take() {
    std::lock_guard lock(mutex_);
    // Taking the messages also empties the list, so each call returns what was queued since the
    // one before.
    return std::exchange(messages_, {});
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }

  std::atomic<bool> session{true};
  std::atomic<bool> switch_on{true};

 private:
  // Guards messages_: in RunPollsOnTheClock input() runs on the polling thread while take() and
  // count() run on the test's. The switches above are atomic for the same reason.
  mutable std::mutex mutex_;
  std::vector<Gamepad> messages_;
};

class GamepadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)test::log_lines();
    // FOCUSED is shared by the whole process. A background test that left it false would pause the
    // controllers in the tests after it, so it is set both before and after each test.
    FOCUSED = true;
  }
  void TearDown() override { FOCUSED = true; }

  // One pass now, then the clock moves on by one period.
  std::vector<Gamepad> pass() {
    // The pass runs before the clock moves, so a test's first pass happens at time 0 and the n-th
    // at (n - 1) × 8 ms.
    poller.pass(clock.now());
    clock.advance(8ms);
    return link.take();
  }

  // The poller is built from link and pads, so it has to be declared after them: members are
  // constructed in this order and destroyed in reverse.
  VirtualClock clock;
  RecordingLink link;
  platform::fake::FakeGameControllers pads;
  Poller poller{link, pads};
};

// The message for a slot without a pad: no buttons, no axes and no kind. A connected pad at rest
// differs from it by sending 17 zeros and 4 zeros.
bool empty_state(const Gamepad& gp, std::uint8_t slot) {
  return gp.i == slot && gp.b.empty() && gp.a.empty() && !gp.k;
}

struct KindCase {
  const char* name;
  std::optional<std::uint16_t> vendor;
  std::string pad_name;
  bool ps;
};

// Either sign is enough: the vendor 1356 under any name, or a telling word in the name whatever
// its case. A different vendor does not overrule the name, as 0x1234 with "PlayStation" shows, and
// a missing vendor alone decides nothing.
const KindCase kKinds[] = {
    {"dualsense_vendor", 1356, "DualSense Wireless Controller", true},
    {"vendor_only", 1356, "Generic pad", true},
    {"ps4_name_no_vendor", std::nullopt, "Wireless Controller PS4", true},
    {"dualshock_upper", std::nullopt, "DUALSHOCK 4", true},
    {"playstation_word", 0x1234, "Sony PlayStation(R)3 Controller", true},
    {"ps5_name", std::nullopt, "ps5 pad", true},
    {"xbox", 0x045e, "Xbox Wireless Controller", false},
    {"no_vendor_plain", std::nullopt, "8BitDo Pro 2", false},
};

class GamepadsKindTest : public GamepadsTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(GamepadsKindTest, PlayStationKind) {
  pads.add(GetParam().pad_name, GetParam().vendor);
  const auto sent = pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].k, GetParam().ps ? std::optional<std::string>("ps") : std::nullopt);
  EXPECT_EQ(playstation(GetParam().vendor, GetParam().pad_name), GetParam().ps);
}

INSTANTIATE_TEST_SUITE_P(Pads, GamepadsKindTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// `which` serves twice: cast to PadButton or PadAxis it selects the input to set, and as an index
// it selects the entry of b or a to check. The enum values must therefore match the order in the
// message.
struct ValueCase {
  const char* name;
  bool is_button;
  int which;
  double value;
  float sent;
};

const ValueCase kValues[] = {
    {"trigger_0_504", true, int(PadButton::LeftTrigger), 0.504, 0.5f},
    {"trigger_0_506", true, int(PadButton::RightTrigger), 0.506, 0.51f},
    {"button_over_1", true, int(PadButton::South), 1.7, 1.0f},
    {"button_negative", true, int(PadButton::Mode), -0.2, 0.0f},
    {"button_nan", true, int(PadButton::East), std::nan(""), 0.0f},
    {"left_x_minus_1_2", false, int(PadAxis::LeftX), -1.2, -1.0f},
    {"left_y_up_0_3", false, int(PadAxis::LeftY), 0.3, -0.3f},
    {"right_y_down", false, int(PadAxis::RightY), -0.755, 0.76f},
    {"right_x_half_away", false, int(PadAxis::RightX), -0.125, -0.13f},
    {"axis_nan", false, int(PadAxis::LeftX), std::nan(""), 0.0f},
};

class GamepadsValueTest : public GamepadsTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(GamepadsValueTest, ClampedRoundedAndTurned) {
  const auto& c = GetParam();
  const auto id = pads.add("pad");
  if (c.is_button) {
    pads.set_button(id, PadButton(c.which), c.value);
  } else {
    pads.set_axis(id, PadAxis(c.which), c.value);
  }
  const auto sent = pass();
  // A newly seen pad is sent on its first pass whatever its values, so one message is due even in
  // the cases that end up as 0.
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].b.size(), 17u);
  ASSERT_EQ(sent[0].a.size(), 4u);
  EXPECT_EQ(c.is_button ? sent[0].b[c.which] : sent[0].a[c.which], c.sent);
}

INSTANTIATE_TEST_SUITE_P(Values, GamepadsValueTest, ::testing::ValuesIn(kValues),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GamepadsTest, MissingDataReadsAsZero) {
  pads.pump();
  // Pad 42 was not added. The snapshot still has full-length vectors of zeros, since empty ones
  // would read as a slot without a pad.
  EXPECT_EQ(snapshot(pads, 42), (std::pair{std::vector<float>(17, 0.0f), std::vector<float>(4, 0.0f)}));
}

TEST_F(GamepadsTest, HeldStillRepeatsOnceASecond) {
  const auto id = pads.add("pad");
  pads.set_axis(id, PadAxis::LeftX, 0.4);
  // The pad is sent at 0, 1000, 2000 and 3000 ms, which makes four. A second is exactly 125 passes
  // of 8 ms, so each repeat falls on a pass.
  std::size_t total = 0;
  // Passes at 0, 8, …, 3000 ms.
  for (int i = 0; i <= 375; ++i) total += pass().size();
  EXPECT_EQ(total, 4u);

  // A change goes out at the next pass.
  pads.set_axis(id, PadAxis::LeftX, 0.41);
  // This pass is at 3008 ms, long before the next repeat is due, so the change alone accounts for
  // the message.
  const auto sent = pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].a[0], 0.41f);
  // Noise below the rounding sends nothing.
  pads.set_axis(id, PadAxis::LeftX, 0.4149);
  // 0.4149 rounds to 0.41, the value sent last: the comparison is made on rounded values, not on
  // raw ones.
  EXPECT_TRUE(pass().empty());
}

TEST_F(GamepadsTest, FivePadsFourSlotsAndReuse) {
  std::vector<platform::PadId> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(pads.add("pad " + std::to_string(i)));
  auto sent = pass();
  ASSERT_EQ(sent.size(), 4u);
  for (std::uint8_t s = 0; s < 4; ++s) EXPECT_EQ(sent[s].i, s);
  // The count includes the fifth pad, which has no slot and so gets neither a message nor a log
  // line. Log lines number the slots from 1, so slot 3 is "controller 4".
  EXPECT_EQ(CONNECTED.load(), 5u);
  EXPECT_TRUE(test::logged("controller 4: pad 3"));
  EXPECT_FALSE(test::logged("pad 4"));

  pads.remove(ids[1]);
  sent = pass();
  EXPECT_TRUE(test::logged("controller 2 disconnected"));
  // Both messages are for slot 1 and their order matters: the empty state ends the old pad before
  // the new one reports. The other way round, the new pad's state would be wiped.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(empty_state(sent[0], 1));
  // The fifth pad takes the freed slot at once.
  EXPECT_EQ(sent[1].i, 1);
  EXPECT_EQ(sent[1].b.size(), 17u);
  EXPECT_TRUE(test::logged("controller 2: pad 4"));
  EXPECT_EQ(CONNECTED.load(), 4u);
}

TEST_F(GamepadsTest, BackgroundPausesAndReturnResends) {
  pads.add("a");
  pads.add("b");
  EXPECT_EQ(pass().size(), 2u);

  // The captured log may already hold this line from another test, so the test compares the count
  // before and after.
  const std::size_t lines = test::count_logged("window in the background: controllers paused");
  FOCUSED = false;
  auto sent = pass();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(empty_state(sent[0], 0));
  EXPECT_TRUE(empty_state(sent[1], 1));
  // Silence afterwards, even past the repeat.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(pass().empty());
  // The line is logged on the change to the background, not on each of the 201 passes spent there.
  EXPECT_EQ(test::count_logged("window in the background: controllers paused"), lines + 1);

  FOCUSED = true;
  // The pads keep their slots over the pause, and their full state goes out again although no
  // value has changed, because the last message of each slot was an empty one.
  sent = pass();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].i, 0);
  EXPECT_EQ(sent[0].b.size(), 17u);
  EXPECT_EQ(sent[1].i, 1);
  EXPECT_TRUE(pass().empty());
}

TEST_F(GamepadsTest, BackgroundWithoutPadsLogsNothing) {
  const std::size_t lines = test::count_logged("window in the background: controllers paused");
  FOCUSED = false;
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(test::count_logged("window in the background: controllers paused"), lines);
}

TEST_F(GamepadsTest, NewSessionClearsSlots) {
  const auto first = pads.add("first");
  pads.add("second");
  EXPECT_EQ(pass().size(), 2u);
  pads.remove(first);
  link.session = false;
  // This pass without a session is what forgets the slots. Were it left out, the next pass would
  // find "first" gone from slot 0 and send an empty state for it.
  EXPECT_TRUE(pass().empty());
  link.session = true;
  const auto sent = pass();
  // The remaining pad starts over in slot 0, with no empty state for the
  // pad that left while no session ran.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].i, 0);
  EXPECT_EQ(sent[0].b.size(), 17u);
}

TEST_F(GamepadsTest, SwitchOffSendsNothingAndClearsSlots) {
  const auto first = pads.add("first");
  pads.add("second");
  EXPECT_EQ(pass().size(), 2u);
  link.switch_on = false;
  pads.remove(first);
  EXPECT_TRUE(pass().empty());
  // Connected pads are still counted while the switch is off; just the slots and the sending stop.
  EXPECT_EQ(CONNECTED.load(), 1u);
  link.switch_on = true;
  const auto sent = pass();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].i, 0);
}

TEST_F(GamepadsTest, NoSessionSendsNothing) {
  link.session = false;
  pads.add("pad");
  EXPECT_TRUE(pass().empty());
  // The library is pumped even without a session, once per pass.
  EXPECT_EQ(pads.pumps(), 1);
}

TEST_F(GamepadsTest, LibraryFailureEndsTheThread) {
  platform::fake::FakeGameControllersFactory factory;
  factory.failure = "no HID manager";
  // No stop token is passed and nobody advances the clock, so run has to return by itself when the
  // library fails to open. If it went on to poll, this call would hang.
  run(link, factory, clock);
  EXPECT_TRUE(test::logged("controllers unavailable: no HID manager"));
}

// The thread itself, polling every 8 ms of the virtual clock.
TEST_F(GamepadsTest, RunPollsOnTheClock) {
  platform::fake::FakeGameControllersFactory factory;
  const auto id = factory.pads->add("pad", 1356);
  std::stop_source stop;
  std::atomic<bool> done{false};
  std::thread thread([&] {
    run(link, factory, clock, stop.get_token());
    done = true;
  });

  // The clock is not advanced here: the first pass has to come at once, before any wait.
  ASSERT_TRUE(test::eventually([&] { return link.count() > 0; }));
  auto sent = link.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].k, std::optional<std::string>("ps"));

  factory.pads->set_button(id, PadButton::DpadUp, 1.0);
  // The clock is moved again on each try, since the thread may not have begun its wait when an
  // earlier step happened.
  ASSERT_TRUE(test::eventually([&] {
    clock.advance(8ms);
    return link.count() > 0;
  }));
  sent = link.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].b[12], 1.0f);
  EXPECT_GE(factory.pads->pumps(), 2);

  stop.request_stop();
  // The thread sleeps on the virtual clock, so the test keeps moving it until run has returned.
  // The `done` flag shows when join can no longer block.
  ASSERT_TRUE(test::eventually([&] {
    clock.advance(8ms);
    return done.load();
  }));
  thread.join();
}

}  // namespace
}  // namespace qs::viewer::gamepads
