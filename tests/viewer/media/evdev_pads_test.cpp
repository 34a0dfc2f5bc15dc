// The evdev controller layer: the standard codes onto standard buttons and
// axes on a device built in memory, and a virtual pad through uinput where
// /dev/uinput is writable.
#include "platform/linux/evdev_game_controllers.h"

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/eventually.h"
#include "viewer/media/gamepads.h"

namespace qs::platform::linux_impl {
namespace {

// A device from libevdev_new has no file descriptor behind it, so freeing the struct is the whole
// cleanup. unique_ptr skips the call when it holds null.
struct DeviceDeleter {
  void operator()(libevdev* d) const { libevdev_free(d); }
};
using Device = std::unique_ptr<libevdev, DeviceDeleter>;

// A pad as a typical driver describes it: face and shoulder keys, sticks
// 0 … 255, analog triggers 0 … 1023 and a hat.
Device make_pad() {
  Device dev(libevdev_new());
  libevdev_set_name(dev.get(), "Test Pad");
  libevdev_set_id_vendor(dev.get(), 1356);
  libevdev_set_id_bustype(dev.get(), BUS_USB);
  libevdev_enable_event_type(dev.get(), EV_KEY);
  for (unsigned code : {BTN_SOUTH, BTN_EAST, BTN_NORTH, BTN_WEST, BTN_TL, BTN_TR, BTN_SELECT, BTN_START, BTN_MODE,
                        BTN_THUMBL, BTN_THUMBR}) {
    libevdev_enable_event_code(dev.get(), EV_KEY, code, nullptr);
  }
  // The sticks rest at 128 while the middle of 0 … 255 is 127.5, so a stick at rest reads slightly
  // off zero: 128 / 255 × 2 - 1 ≈ 0.004. Checks of a resting stick have to allow for that.
  input_absinfo stick{.value = 128, .minimum = 0, .maximum = 255, .fuzz = 0, .flat = 0, .resolution = 0};
  input_absinfo trigger{.value = 0, .minimum = 0, .maximum = 1023, .fuzz = 0, .flat = 0, .resolution = 0};
  input_absinfo hat{.value = 0, .minimum = -1, .maximum = 1, .fuzz = 0, .flat = 0, .resolution = 0};
  libevdev_enable_event_type(dev.get(), EV_ABS);
  // EV_ABS codes need an input_absinfo where EV_KEY codes take a null pointer. libevdev copies the
  // struct, so one local serves several axes and may go out of scope when the function returns.
  for (unsigned code : {ABS_X, ABS_Y, ABS_RX, ABS_RY}) libevdev_enable_event_code(dev.get(), EV_ABS, code, &stick);
  for (unsigned code : {ABS_Z, ABS_RZ}) libevdev_enable_event_code(dev.get(), EV_ABS, code, &trigger);
  for (unsigned code : {ABS_HAT0X, ABS_HAT0Y}) libevdev_enable_event_code(dev.get(), EV_ABS, code, &hat);
  return dev;
}

TEST(EvdevPads, StandardCodes) {
  Device dev = make_pad();
  EXPECT_TRUE(is_gamepad(dev.get()));
  // Setting a value changes the state libevdev keeps in memory, with no kernel event involved, and
  // works just for codes enabled before. That is why the mapping can be checked without a real
  // device.
  libevdev_set_event_value(dev.get(), EV_KEY, BTN_WEST, 1);
  libevdev_set_event_value(dev.get(), EV_KEY, BTN_MODE, 1);
  libevdev_set_event_value(dev.get(), EV_ABS, ABS_X, 255);
  libevdev_set_event_value(dev.get(), EV_ABS, ABS_Y, 0);  // pushed up
  libevdev_set_event_value(dev.get(), EV_ABS, ABS_RZ, 1023);
  libevdev_set_event_value(dev.get(), EV_ABS, ABS_HAT0Y, -1);
  libevdev_set_event_value(dev.get(), EV_ABS, ABS_HAT0X, 1);

  EXPECT_EQ(read_button(dev.get(), PadButton::West), 1.0);
  // The readers return an optional, and an empty one is unequal to 0.0. The zero checks therefore
  // prove both that the code was found and that it is released. West pressed with North released
  // also catches the two being swapped.
  EXPECT_EQ(read_button(dev.get(), PadButton::North), 0.0);
  EXPECT_EQ(read_button(dev.get(), PadButton::Mode), 1.0);
  EXPECT_EQ(read_button(dev.get(), PadButton::RightTrigger), 1.0);
  EXPECT_EQ(read_button(dev.get(), PadButton::LeftTrigger), 0.0);
  // One hat axis feeds two opposite buttons: ABS_HAT0Y at -1 presses up and leaves down at 0, and
  // ABS_HAT0X at 1 presses right and leaves left at 0.
  EXPECT_EQ(read_button(dev.get(), PadButton::DpadUp), 1.0);
  EXPECT_EQ(read_button(dev.get(), PadButton::DpadDown), 0.0);
  EXPECT_EQ(read_button(dev.get(), PadButton::DpadRight), 1.0);
  EXPECT_EQ(read_button(dev.get(), PadButton::DpadLeft), 0.0);
  EXPECT_EQ(read_axis(dev.get(), PadAxis::LeftX), 1.0);
  EXPECT_EQ(read_axis(dev.get(), PadAxis::LeftY), 1.0);  // up is positive
  EXPECT_NEAR(*read_axis(dev.get(), PadAxis::RightX), 0.0, 0.01);
}

TEST(EvdevPads, MissingCodesAreUnavailable) {
  Device dev(libevdev_new());
  libevdev_enable_event_type(dev.get(), EV_KEY);
  libevdev_enable_event_code(dev.get(), EV_KEY, KEY_A, nullptr);
  EXPECT_FALSE(is_gamepad(dev.get()));
  // These check for an empty result, not for a value of zero: an optional holding 0.0 would count
  // as true here and fail the test.
  EXPECT_FALSE(read_button(dev.get(), PadButton::South));
  EXPECT_FALSE(read_button(dev.get(), PadButton::DpadUp));
  EXPECT_FALSE(read_axis(dev.get(), PadAxis::RightY));
}

TEST(EvdevPads, OpenFailsOnAMissingFolder) {
  EXPECT_FALSE(EvdevGameControllers::open("/nonexistent/input"));
}

// A virtual pad made through uinput is found by a rescan, its button and
// stick arrive, and the controller thread sends them.
TEST(EvdevPads, VirtualPadThroughUinput) {
  if (::access("/dev/uinput", W_OK) != 0) GTEST_SKIP() << "/dev/uinput is not writable here: no virtual pads";
  Device dev = make_pad();
  // In the managed mode libevdev opens /dev/uinput itself and closes it on destroy. The raw
  // pointer goes to its owner after the assertion, once creation is known to have worked.
  libevdev_uinput* raw = nullptr;
  ASSERT_EQ(libevdev_uinput_create_from_device(dev.get(), LIBEVDEV_UINPUT_OPEN_MANAGED, &raw), 0);
  std::unique_ptr<libevdev_uinput, void (*)(libevdev_uinput*)> uinput(raw, libevdev_uinput_destroy);

  auto pads = EvdevGameControllers::open();
  ASSERT_TRUE(pads);
  auto& p = **pads;
  // 0 stands for "not found yet", so the loop relies on the pad's real id being nonzero. The
  // device node appears some time after creation, hence the repeated pumps.
  PadId id = 0;
  ASSERT_TRUE(test::eventually([&] {
    p.pump();
    for (PadId candidate : p.connected()) {
      if (p.name(candidate) == "Test Pad") id = candidate;
    }
    return id != 0;
  }));
  EXPECT_EQ(p.vendor(id), std::optional<std::uint16_t>(1356));

  libevdev_uinput_write_event(uinput.get(), EV_KEY, BTN_SOUTH, 1);
  libevdev_uinput_write_event(uinput.get(), EV_ABS, ABS_X, 0);
  // The kernel hands the events to readers at SYN_REPORT. Without it the button and the stick
  // would stay queued and the wait below would time out.
  libevdev_uinput_write_event(uinput.get(), EV_SYN, SYN_REPORT, 0);
  ASSERT_TRUE(test::eventually([&] {
    p.pump();
    return p.button(id, PadButton::South) == 1.0 && p.axis(id, PadAxis::LeftX) == -1.0;
  }));

  // The controller thread's pass sends them as "gp": south pressed, the
  // left stick at the left end, the vendor's "ps".
  struct Link final : viewer::gamepads::Link {
    bool session_running() const override { return true; }
    bool controller_input() const override { return true; }
    void input(protocol::InputMessage message) override { sent.push_back(std::get<protocol::input::Gamepad>(message)); }
    std::vector<protocol::input::Gamepad> sent;
  } link;
  VirtualClock clock;
  viewer::gamepads::Poller poller(link, p);
  poller.pass(clock.now());
  // A slot's empty state has no buttons at all, while a pad's reading has its full set even when
  // nothing is pressed, so a non-empty b marks a reading.
  const auto mine = std::find_if(link.sent.begin(), link.sent.end(), [](const auto& gp) { return !gp.b.empty(); });
  ASSERT_NE(mine, link.sent.end());
  ASSERT_EQ(mine->b.size(), 17u);
  ASSERT_EQ(mine->a.size(), 4u);
  EXPECT_EQ(mine->b[0], 1.0f);
  EXPECT_EQ(mine->a[0], -1.0f);
  // The raw value 128 reads about 0.004 off centre, yet the message holds exactly 0 because the
  // poller rounds to two decimals.
  EXPECT_EQ(mine->a[1], 0.0f);
  EXPECT_EQ(mine->k, std::optional<std::string>("ps"));

  // Destroying the uinput device unplugs the pad while the controllers object is still open, so
  // the following pumps have to notice the loss and drop the id.
  uinput.reset();
  ASSERT_TRUE(test::eventually([&] {
    p.pump();
    const auto ids = p.connected();
    return std::find(ids.begin(), ids.end(), id) == ids.end();
  }));
}

}  // namespace
}  // namespace qs::platform::linux_impl
