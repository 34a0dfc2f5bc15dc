// The controller self-check: the real `quillstone-host controller-check`
// on a controller socket served with the in-memory devices, which are also
// the controller list the check watches.
#include <gtest/gtest.h>

#include <sstream>

#include "base/process.h"
#include "menubar/services/self_check.h"
#include "platform/fake/virtual_hid.h"
#include "protocol/pad.h"
#include "tests/menubar/services/bundle.h"

namespace qs::menubar {
namespace {

namespace wire = protocol::pad;

// Runs the controller self-check with a real host process and in-memory controllers, and compares
// the verdict it prints. The recording devices play both ends: the bridge writes pad reports into
// them, and the check reads the same object back as the system's controller list. Tests break one
// side at a time, by wrapping that list, closing the availability gates or removing the host. The
// last test needs no process and checks how single reports are turned into control names.
class SelfCheck : public testing::Test {
 protected:
  // Without a list the check watches the devices themselves. The result holds pointers into this
  // fixture, and the clock is the real one because the host is a real process.
  SelfCheckPlatform platform(const platform::ControllerList* list = nullptr) {
    return {&bridge_, list ? list : hid_.get(), &bundle_.bundle(), &real_clock()};
  }
  // Declared before `bridge_`, which is built from it.
  std::shared_ptr<platform::fake::RecordingHid> hid_ = std::make_shared<platform::fake::RecordingHid>();
  PadBridge bridge_{hid_};
  bundle_test::TestBundle bundle_{QS_HOST_PROGRAM};
};

TEST_F(SelfCheck, TheRealControllerCheckPasses) {
  std::ostringstream out;
  EXPECT_EQ(check_controllers(platform(), out), 0) << out.str();
  EXPECT_EQ(out.str(), "PASS\n");
  // The controllers made for the check must be gone again after a pass.
  EXPECT_TRUE(hid_->live().empty());
}

// A controller list whose reports come out with A and B swapped: the
// system "sees" the wrong control first.
class SwappedButtons final : public platform::ControllerList {
 public:
  // Keeps a reference, so the wrapped list must outlive this object.
  explicit SwappedButtons(const platform::ControllerList& real) : real_(real) {}
  std::vector<platform::ListedController> controllers() const override {
    auto list = real_.controllers();
    for (auto& c : list) {
      // The button bits are in byte 14, so a report needs at least 15 bytes. Other kinds of
      // controller pass unchanged.
      if (c.product_category != "Xbox One" || c.input_report.size() < 15) continue;
      auto& b = c.input_report[14];
      // Bit 0 is A and bit 1 is B. With A pressed, b = 1 gives a = 1 and bb = 0, so the result is
      // 2, which reads as B. The mask ~3 leaves the other buttons alone.
      const std::uint8_t a = b & 1, bb = (b >> 1) & 1;
      b = static_cast<std::uint8_t>((b & ~3) | bb | a << 1);
    }
    return list;
  }

 private:
  const platform::ControllerList& real_;
};

TEST_F(SelfCheck, ABrokenMapFailsWithWhatWasSeen) {
  SwappedButtons swapped(*hid_);
  std::ostringstream out;
  EXPECT_EQ(check_controllers(platform(&swapped), out), 1);
  EXPECT_TRUE(out.str().starts_with("FAIL xbox: macOS saw [\"B\", \"A\", \"X\"")) << out.str();
}

TEST_F(SelfCheck, NoControllersHereOrNoHost) {
  // The first gate alone decides between `unavailable:os` and `unavailable:build` here; both cases
  // report that the entitlement is missing.
  hid_->set_gates(false, false);
  std::ostringstream out;
  EXPECT_EQ(check_controllers(platform(), out), 1);
  EXPECT_EQ(out.str(), "FAIL xbox: no controllers here (unavailable:os, entitled: false)\n");
  hid_->set_gates(true, false);
  // Asked for one kind, the check gives the bare reason; the `FAIL xbox: ` in front is added by
  // check_controllers().
  EXPECT_EQ(check_controller_kind(platform(), "xbox", "Xbox One"),
            "no controllers here (unavailable:build, entitled: false)");
  // Both gates are open now, so the check gets as far as starting the host, which is then missing.
  hid_->set_gates(true, true);
  std::filesystem::remove(bundle_.macos() + "/quillstone-host");
  auto reason = check_controller_kind(platform(), "ps", "DualShock 4");
  ASSERT_TRUE(reason);
  EXPECT_TRUE(reason->starts_with("the host did not start: ")) << *reason;
}

// The program's own mode, as a process: the program copied into a bundle
// beside the real host agent (it finds its bundle from its own path).
TEST(SelfCheckProgram, QuillstoneCheckControllersPrintsPass) {
  bundle_test::TestBundle bundle(QS_HOST_PROGRAM);
  const std::string app = bundle.macos() + "/Quillstone";
  std::filesystem::copy_file(QS_APP_PROGRAM, app);
  std::filesystem::permissions(app, std::filesystem::perms::owner_all);
  SpawnOptions o;
  o.argv = {app, "--check-controllers"};
  o.search_path = false;
  auto r = run_capture(o, {}, std::chrono::seconds(120));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status.code, 0) << r->out << r->err;
  EXPECT_EQ(r->out, "PASS\n");
}

TEST(SelfCheckControls, EachControlReadsBackFromBothReportLayouts) {
  using namespace wire::button;
  // The state's fields are the buttons, left stick x and y, right stick x and y, then the left and
  // right trigger. So {0, 0, 0, 0, 0, 255, 0} is LT alone. Home and the negative stick directions
  // have no name of their own and read as `other`.
  struct Case {
    const char* name;
    wire::PadState state;
  };
  const std::vector<Case> cases = {
      {"A", {kA}}, {"B", {kB}}, {"X", {kX}}, {"Y", {kY}}, {"LB", {kLeftShoulder}}, {"RB", {kRightShoulder}},
      {"LT", {0, 0, 0, 0, 0, 255, 0}}, {"RT", {0, 0, 0, 0, 0, 0, 255}}, {"view", {kBack}}, {"menu", {kStart}},
      {"LS", {kLeftStick}}, {"RS", {kRightStick}}, {"up", {kUp}}, {"down", {kDown}}, {"left", {kLeft}},
      {"right", {kRight}}, {"left stick right", {0, 32767}}, {"left stick up", {0, 0, 32767}},
      {"right stick right", {0, 0, 0, 32767}}, {"right stick up", {0, 0, 0, 0, 32767}},
      {"other", {kHome}}, {"other", {0, -32767}}, {"other", {0, 0, 0, 0, -20000}}};
  for (const auto& c : cases) {
    const auto x = wire::xbox_report(c.state);
    const auto p = wire::playstation_report(c.state);
    // The whole list is compared, so a second control showing up beside the right one fails as
    // well.
    EXPECT_EQ(pressed_controls({"Xbox One", {x.begin(), x.end()}}), std::vector<std::string>{c.name}) << c.name;
    EXPECT_EQ(pressed_controls({"DualShock 4", {p.begin(), p.end()}}), std::vector<std::string>{c.name}) << c.name;
  }
  const auto rest = wire::xbox_report({});
  EXPECT_TRUE(pressed_controls({"Xbox One", {rest.begin(), rest.end()}}).empty());
  // A report with no bytes reads as nothing pressed, not as an error.
  EXPECT_TRUE(pressed_controls({"Xbox One", {}}).empty());
  // The table above names these 20 controls. The ps list has one fewer, and `menu` stands at index
  // 8, where the table has `view`.
  EXPECT_EQ(expected_controls("xbox").size(), 20u);
  EXPECT_EQ(expected_controls("ps").size(), 19u);
  EXPECT_EQ(expected_controls("ps")[8], "menu");
}

}  // namespace
}  // namespace qs::menubar
