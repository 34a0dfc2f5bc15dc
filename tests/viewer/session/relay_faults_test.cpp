// A whole viewer session against `quillstone-host run` through an impaired
// UDP relay: `session::start` with the session's own event handler and
// supervisor, every datagram of the session between the viewer's socket and
// the host's going through the relay (the viewer's candidates name the
// relay's upstream address, the host's its listening address). Blackouts
// (loss 1 both ways) of growing length bring the supervisor's recovery
// stages: back on the same path, an ICE restart over reopened signalling,
// and the end of the session. Random and bursty loss on the way down is
// repaired by FlexFEC where it can be and by NACK retransmissions where it
// cannot, and every decoded picture carries the host's time stamp.
//
// Our ICE agent calls a path disconnected after 5 s without a datagram, so
// each blackout is measured from the moment the session reports
// `Reconnecting`: the lengths below are the time the path stays dark after
// the viewer noticed.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/viewer/session/relay_session.h"

namespace qs::process_test {
namespace {

TEST_F(SessionThroughRelay, AShortBlackoutComesBackOnTheSamePath) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  const auto lost = blackout_after_notice(3s);
  ASSERT_TRUE(lost) << statuses();
  auto back = wait_status<Status::Connected>(*lost, 10s);
  ASSERT_TRUE(back) << statuses() << host_->output();
  EXPECT_EQ(sent_->distinct_ufrags(), 1u) << "an ICE restart was offered" << statuses();
  EXPECT_EQ(sent_->opened(), 1u) << statuses();
  EXPECT_TRUE(ended_reasons().empty()) << statuses();
  EXPECT_TRUE(decoding_.more(30)) << statuses() << host_->output();
}

TEST_F(SessionThroughRelay, ALongerBlackoutRestartsIceOverReopenedSignalling) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  const auto lost = blackout_after_notice(8s);
  ASSERT_TRUE(lost) << statuses();
  auto back = wait_status<Status::Connected>(*lost, 20s);
  ASSERT_TRUE(back) << statuses() << host_->output();
  EXPECT_GE(sent_->distinct_ufrags(), 2u) << statuses();
  EXPECT_GE(sent_->opened(), 2u) << statuses();
  std::cout << "[ restarted ] " << sent_->distinct_ufrags() - 1 << " restart offers, signalling opened "
            << sent_->opened() << " times;" << statuses();
  EXPECT_TRUE(ended_reasons().empty()) << statuses();
  EXPECT_TRUE(decoding_.more(30)) << statuses() << host_->output();
}

TEST_F(SessionThroughRelay, ABlackoutPastTheLimitEndsWithNoPath) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  auto noticed = black_out();
  ASSERT_TRUE(noticed) << statuses();
  // Given up 18 s after the loss; the path stays dark throughout.
  auto ended = wait_status<Status::Ended>(*noticed, 25s);
  ASSERT_TRUE(ended) << statuses() << host_->output();
  EXPECT_EQ(ended_reasons(), std::vector<std::string>{std::string(viewer::session::end_text::kNoPath)}) << statuses();
  // Nothing follows the end.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(status_count(), *ended + 1) << statuses();
  controller_.reset();
}

// A blackout shorter than our ICE agent's silence limit is never reported,
// but the pictures lost in it are: the session asks for a keyframe and
// decoding goes on from it.
TEST_F(SessionThroughRelay, ABlackoutTheSessionDoesNotNoticeStillEndsInAKeyframe) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  impair::Impairment black;
  black.loss = 1;
  relay_->set_up(black);
  relay_->set_down(black);
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    decoding_.pump();
    std::this_thread::sleep_for(20ms);
  }
  const std::size_t keyframes = decoding_.keyframes;
  relay_->set_up({});
  relay_->set_down({});
  EXPECT_TRUE(eventually([&] {
    decoding_.pump();
    return decoding_.keyframes > keyframes;
  }, 10s)) << statuses() << host_->output();
  EXPECT_TRUE(decoding_.more(30)) << statuses();
  EXPECT_EQ(sent_->distinct_ufrags(), 1u) << statuses();
  EXPECT_TRUE(ended_reasons().empty()) << statuses();
}

// Loss on the way to the viewer, random or in bursts: packets are rebuilt
// and counted, the host sends again what the repairs could not rebuild, and
// the pictures keep decoding, each with its time stamp.
struct LossCase {
  const char* name;
  impair::Impairment down;
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LossThroughRelay : public SessionThroughRelay, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LossThroughRelay, RepairsAndRetransmissionsKeepDecoding) {
  ASSERT_NO_FATAL_FAILURE(start_session());
  const std::uint64_t repaired_before = fec_recovered();
  relay_->set_down(GetParam().down);
  EXPECT_TRUE(decoding_.more(120, 30s)) << statuses() << host_->output();
  EXPECT_TRUE(eventually([&] {
    decoding_.pump();
    return fec_recovered() > repaired_before;
  }, 20s)) << statuses();
  EXPECT_TRUE(eventually([&] {
    decoding_.pump();
    return tap_->came_again() > 0;
  }, 20s)) << "no lost packet was sent again; lost " << tap_->lost() << statuses();
  EXPECT_GT(relay_->down_stats().lost, 0u);
  EXPECT_EQ(decoding_.unstamped, 0u) << "of " << decoding_.decoded << " decoded pictures";
  EXPECT_TRUE(ended_reasons().empty()) << statuses();
  std::cout << "[ " << GetParam().name << " ] " << decoding_.decoded << " frames decoded (" << decoding_.refused
            << " refused), " << fec_recovered() << " packets rebuilt, " << tap_->came_again()
            << " lost packets sent again, relay lost " << relay_->down_stats().lost << " of "
            << relay_->down_stats().admitted << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Loss, LossThroughRelay,
    ::testing::Values(LossCase{"random_2_percent", {.loss = 0.02}}, LossCase{"random_10_percent", {.loss = 0.10}},
                      // Bursts of about three packets, about 5 % of the time.
                      LossCase{"bursts", {.loss = 0.01, .burst_enter = 0.02, .burst_leave = 0.35}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qs::process_test
