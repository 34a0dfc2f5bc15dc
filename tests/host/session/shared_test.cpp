#include <gtest/gtest.h>

#include <vector>

#include "host/session/shared.h"

namespace qs::session {
namespace {

// While shards are not in use the slot answers none, even with a channel
// stored; the stored handle itself is never looked at then.
TEST(VideoChannelSlot, AnswersNoneWhileNotActive) {
  VideoChannelSlot slot;
  EXPECT_EQ(current_video_channel(slot), nullptr);
  slot.active = true;
  EXPECT_EQ(current_video_channel(slot), nullptr);  // active, nothing stored
  EXPECT_EQ(slot.parity_percent.load(), 20);
}

// The initial values the tasks rely on.
TEST(SessionShared, StartsWithTheSessionDefaults) {
  SessionShared s;
  EXPECT_FALSE(s.stop->load());
  EXPECT_EQ(s.connection_status->load(), kNeverConnected);
  EXPECT_TRUE(s.keyframe_wanted->load());
  EXPECT_EQ(s.keyframe_wanted, s.media->keyframe_wanted);
  EXPECT_EQ(s.media->transport_cap_kbps.load(), kNoCap);
  EXPECT_EQ(s.media->running_capture.sizing, 2);
  EXPECT_EQ(s.path->path_rate_kbps.load(), kNoCap);
  EXPECT_EQ(s.path->payload_ratio_permille.load(), 1000u);
  EXPECT_EQ(s.control->value(), nullptr);
}

// The encoder-load logic's restart request reaches the media task's wake-up.
TEST(MediaControls, LoadRestartNotifiesTheWakeUp) {
  MediaControls m;
  encoder_load::LoadTargets& targets = m;
  targets.restart_capture();
  EXPECT_TRUE(m.restart_capture->take());
  EXPECT_FALSE(m.restart_capture->take());
}

// The display is restored under its lock, any number of times.
TEST(SessionDisplayCell, RestoreJobRunsTheState) {
  struct Counting final : DisplayState {
    explicit Counting(int& n) : n(n) {}
    void restore() override { ++n; }
    int& n;
  };
  int restores = 0;
  SessionDisplayCell cell;
  cell.state = std::make_unique<Counting>(restores);
  restore_display_job(cell);
  restore_display_job(cell);
  EXPECT_EQ(restores, 2);
}

}  // namespace
}  // namespace qs::session
