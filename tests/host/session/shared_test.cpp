#include <gtest/gtest.h>

#include <vector>

#include "host/session/shared.h"

namespace qs::host::session {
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
  EXPECT_EQ(s.media->transport_cap_kbps.load(), cc::kNoCap);
  EXPECT_EQ(s.media->running_capture.sizing, Sizing::unknown);
  EXPECT_EQ(s.path->path_rate_kbps.load(), cc::kNoCap);
  EXPECT_EQ(s.path->payload_ratio_permille.load(), 1000u);
  EXPECT_EQ(s.control->value(), nullptr);
}

// The encoder-load logic's restart request reaches the media task's wake-up.
TEST(MediaControls, LoadRestartNotifiesTheWakeUp) {
  MediaControls m;
  encode::LoadTargets& targets = m;
  targets.restart_capture();
  EXPECT_TRUE(m.restart_capture->take());
  EXPECT_FALSE(m.restart_capture->take());
}

// A session without display services changes nothing: a layout match is
// refused with the viewer's sentence, everything else succeeds.
TEST(NoDisplayChanges, RefusesAMatchAndAcceptsTheRest) {
  NoDisplayChanges display;
  auto refused = display.apply_layout(LayoutRequest{protocol::DisplayLayoutMode::Match, 0, 1280, 800, 1440});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Desktop layout matching is not available on this host yet");
  auto restored = display.apply_layout(LayoutRequest{protocol::DisplayLayoutMode::Restore, 0, 0, 0, 1440});
  ASSERT_TRUE(restored);
  EXPECT_FALSE(restored->size);
  EXPECT_FALSE(restored->restart);
  EXPECT_TRUE(display.undo_layout_match());
  EXPECT_FALSE(display.virtual_id());
  restore_display_job(display);
}

}  // namespace
}  // namespace qs::host::session
