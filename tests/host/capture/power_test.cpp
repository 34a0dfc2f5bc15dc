#include "host/capture/power.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/fake/power.h"
#include "platform/linux/power.h"

namespace qs::host::capture::power {
namespace {

TEST(Power, BothAssertionsAndTheirRelease) {
  platform::fake::FakePowerManager pm;
  {
    PowerAssertions a = activate(pm);
    EXPECT_NE(a.wake(), 0u);
    EXPECT_NE(a.awake(), 0u);
  }
  EXPECT_EQ(pm.calls(), (std::vector<std::string>{
                            "create PreventUserIdleDisplaySleep 255 Quillstone remote session",
                            "activity Quillstone remote session 1", "release 101", "release 100"}));
}

TEST(Power, FailedDeclarationKeepsTheOtherAssertion) {
  platform::fake::FakePowerManager pm;
  pm.activity_result = -536870201;
  {
    PowerAssertions a = activate(pm);
    EXPECT_EQ(a.wake(), 0u);
    EXPECT_EQ(a.awake(), 100u);
  }
  EXPECT_EQ(pm.calls().back(), "release 100");
  EXPECT_EQ(pm.calls().size(), 3u);
}

TEST(Power, RecordedOnLinux) {
  auto& pm = platform::linux_impl::power_manager();
  {
    PowerAssertions a = activate(pm);
    EXPECT_EQ(pm.held().size(), 2u);
    PowerAssertions moved = std::move(a);
    EXPECT_EQ(a.wake(), 0u);
    EXPECT_EQ(pm.held().size(), 2u);
  }
  EXPECT_TRUE(pm.held().empty());
}

}  // namespace
}  // namespace qs::host::capture::power
