/*
 * Wakes the display and keeps it awake while a move-only value lives. activate() asks the power
 * layer for two assertions and hands their ids to a PowerAssertions, whose release() gives back
 * the nonzero ones. Moving zeroes the source's ids, so that two values never release the same
 * assertion.
 */
#include "host/capture/power.h"

#include "base/log.h"
#include "host/capture/cursor.h"
#include "platform/linux/power.h"

namespace qs::host::capture::power {

namespace {
constexpr std::string_view kTarget = "quillstone_host::capture::power";
}

PowerAssertions& PowerAssertions::operator=(PowerAssertions&& o) noexcept {
  if (this != &o) {
    // The assertions held so far must go first: once the ids are overwritten, nothing could
    // release them.
    release();
    pm_ = o.pm_;
    wake_ = std::exchange(o.wake_, 0);
    awake_ = std::exchange(o.awake_, 0);
  }
  return *this;
}

void PowerAssertions::release() {
  if (!pm_) return;
  if (wake_ != 0) (void)pm_->release(wake_);
  if (awake_ != 0) (void)pm_->release(awake_);
  wake_ = awake_ = 0;
}

PowerAssertions activate(platform::PowerManager& pm) {
  platform::AssertionId awake = 0, wake = 0;
  const std::int32_t awake_rc = pm.create_assertion(kPreventDisplaySleep, platform::kAssertionLevelOn,
                                                    kAssertionName, awake);
  const std::int32_t wake_rc = pm.declare_user_activity(kAssertionName, platform::kUserActiveRemote, wake);
  // An id of 0 is skipped by release(), so one failed call still leaves the other assertion held
  // and later released.
  if (awake_rc != 0) awake = 0;
  if (wake_rc != 0) wake = 0;
  if (awake_rc == 0 && wake_rc == 0) {
    QS_INFO(kTarget, "activated display for remote session");
    capture::reset_visibility();
  } else if (log::enabled(kTarget, log::Level::warn)) {
    const log::Field fields[] = {log::field("awake", awake_rc), log::field("wake", wake_rc)};
    log::emit(log::Level::warn, kTarget, "could not fully activate remote display", fields);
  }
  return PowerAssertions(&pm, wake, awake);
}

PowerAssertions activate() { return activate(platform::linux_impl::power_manager()); }

}  // namespace qs::host::capture::power
