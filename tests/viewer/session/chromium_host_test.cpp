// Headless Chromium as the answering host of a whole viewer session: the
// session starts over an in-memory signalling pair whose host end the test
// carries to Chromium's page, which answers with a canvas (H.264, the
// synthetic display's picture with its 24-bit time code along the top) and
// an oscillator's tone. The page learns
// the session only as the address of a loss relay in front of the
// session's loopback candidate, so the session's repair requests have
// something to repair; Chromium, which gathers on no loopback interface,
// gets one end of a veth pair in a namespace the test makes. The page sees
// the session's four channels open and answers its pings; the pictures
// decode with their time codes readable; Chromium's sender statistics count our PLI and NACKs, and
// its bandwidth estimate climbs on our transport-wide feedback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/fake/pasteboard.h"
#include "platform/linux/video_decoder.h"
#include "tests/support/chromium.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/viewer/session/chromium_signalling.h"
#include "tests/viewer/session/loopback_settings.h"
#include "tests/viewer/session/supervisor_support.h"
#include "tests/viewer/session/task_support.h"
#include "tools/impair/udp_relay.h"
#include "viewer/media/h264.h"
#include "viewer/media/video_decode.h"
#include "viewer/session/start.h"

namespace qs::viewer::session {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSink;

constexpr const char* kInside = "QS_VIEWER_CHROMIUM_NETNS_INSIDE";

class ChromiumHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::inside_netns(kInside)) GTEST_SKIP() << "runs inside the namespace its outer test creates";
    if (!std::filesystem::exists(test::kChromium)) GTEST_SKIP() << "no Chromium here";
    // Chromium gathers on no loopback interface: one end of a veth pair of
    // this namespace's own.
    ASSERT_TRUE(test::ip_command({"link", "set", "lo", "up"}));
    ASSERT_TRUE(test::ip_command({"link", "add", "qs41d", "type", "veth", "peer", "name", "qs41e"}));
    ASSERT_TRUE(test::ip_command({"addr", "add", "10.42.0.1/24", "dev", "qs41d"}));
    ASSERT_TRUE(test::ip_command({"link", "set", "qs41d", "up"}));
    ASSERT_TRUE(test::ip_command({"link", "set", "qs41e", "up"}));
    (void)test::log_lines();
    use_video_decoder(platform::linux_impl::video_decoder());
  }
  void TearDown() override {
    if (controller_) {
      (void)controller_->close.send(std::monostate{});
      (void)pump_until([&] { return ended(); }, 10s);
    }
    controller_.reset();
    rt_.stop();
  }

  bool ended() {
    std::lock_guard l(sink_->mu);
    for (const auto& s : sink_->statuses)
      if (std::holds_alternative<status::Ended>(s)) return true;
    return false;
  }
  bool connected() {
    std::lock_guard l(sink_->mu);
    for (const auto& s : sink_->statuses)
      if (std::holds_alternative<status::Connected>(s)) return true;
    return false;
  }
  std::size_t frame_count() {
    std::lock_guard l(sink_->mu);
    return sink_->frames.size();
  }
  // The latest sender statistics of the page.
  nlohmann::json send_stats() {
    for (auto& s : server_.take("sendstats")) last_stats_ = nlohmann::json::parse(s, nullptr, false);
    return last_stats_;
  }
  std::uint64_t video_stat(const char* name) {
    const auto s = send_stats();
    if (!s.is_object() || !s.contains("video")) return 0;
    return s["video"].value(name, std::uint64_t{0});
  }

  // Carries the signalling both ways while waiting for `done`.
  template <class P>
  bool pump_until(P done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (signals_) signals_->carry();
      if (done()) return true;
      std::this_thread::sleep_for(20ms);  // real network pacing, not a timer wait
    }
    return done();
  }
  impair::UdpRelay* relay() { return signals_ ? signals_->relay() : nullptr; }

  Runtime rt_{2};
  test::SignalServer server_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::optional<testing::ChromiumSignalling> signals_;
  std::optional<Controller> controller_;
  nlohmann::json last_stats_;

  std::string statuses() {
    std::lock_guard l(sink_->mu);
    std::string out = "\nstatuses:";
    for (const auto& s : sink_->statuses)
      if (!std::holds_alternative<status::Stats>(s) && !std::holds_alternative<status::Transfer>(s))
        out += " " + debug_text(s);
    if (signals_)
      out += "\nanswer:\n" + signals_->answer_sdp + "\npage states:" + signals_->page_states +
             "\npage candidates:" + signals_->page_candidates;
    out += "\nlog:";
    for (const auto& line : test::log_lines().lines())
      if (line.find("answer") != std::string::npos || line.find("session") != std::string::npos) out += "\n  " + line;
    return out + "\n";
  }
};

TEST_F(ChromiumHost, ASessionAgainstChromiumAnswering) {
  ASSERT_NE(server_.port(), 0);
  test::Chromium chromium(server_.port(), "host");
  ASSERT_TRUE(chromium.running());

  auto [signaling, host_end] = testing::signaling_pair(false);
  signals_.emplace(server_, std::move(host_end));
  Settings settings = testing::loopback_settings(rt_.context());
  Options options;
  options.bind = "127.0.0.1:0";
  options.max_fps = 30;
  options.auto_height = 360;
  options.max_height = 360;
  auto started = rt_.block_on(start_with(options, "S1", Relay{}, std::move(signaling), sink_, settings));
  ASSERT_TRUE(started) << started.error().to_string();
  controller_.emplace(std::move(*started));

  // Connected, the four channels open in the page, pictures arriving.
  ASSERT_TRUE(pump_until([&] { return connected() && frame_count() >= 60; }, 40s))
      << "frames " << frame_count() << " relay " << (relay() != nullptr) << statuses()
      << "\nChromium's log:\n" << chromium.log() << "\nerrors: "
      << ::testing::PrintToString(server_.take("error"));
  ASSERT_TRUE(pump_until([&] { return server_.wait([](auto& in) { return in["open"].size() >= 4; }, 0ms); }, 10s));
  {
    auto opened = server_.take("open");
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{"control", "exchange", "input", "motion-v1"}));
  }

  // The pictures are H.264 and their time codes read back.
  std::vector<Frame> frames;
  {
    std::lock_guard l(sink_->mu);
    frames = sink_->frames;
  }
  int stamped = 0;
  for (const auto& f : frames) {
    EXPECT_EQ(f.codec, Codec::H264);
    const auto s = h264::to_avcc(f.nals);
    const auto sps = s.sps ? s.sps->span() : std::span<const std::uint8_t>();
    const auto pps = s.pps ? s.pps->span() : std::span<const std::uint8_t>();
    const std::int64_t code =
        qs_measure_decode(s.sample.data(), s.sample.size(), sps.data(), sps.size(), pps.data(), pps.size());
    if (code >= 0) ++stamped;
  }
  EXPECT_GT(stamped, 0) << "none of " << frames.size() << " pictures had a readable time code";

  // The page answers the session's pings as a host does: the session knows
  // the round trip.
  EXPECT_TRUE(pump_until(
      [&] {
        for (const auto& s : sink_->stats())
          if (s.rtt_ms) return true;
        return false;
      },
      20s));

  // Our keyframe request reaches Chromium as a PLI.
  const std::uint64_t plis = video_stat("pliCount");
  controller_->keyframe_wanted->store(true);
  EXPECT_TRUE(pump_until([&] { return video_stat("pliCount") > plis; }, 20s)) << send_stats().dump();

  // Lost packets are asked for again (the page sends to the relay, so its
  // media takes the relay's way up).
  impair::Impairment lossy;
  lossy.loss = 0.1;
  relay()->set_up(lossy);
  EXPECT_TRUE(pump_until([&] { return video_stat("nackCount") > 0; }, 20s)) << send_stats().dump();
  relay()->set_up({});

  // Chromium's estimate of the path climbs past its 300 kbit/s start only
  // on transport-wide feedback.
  EXPECT_TRUE(pump_until(
      [&] {
        const auto s = send_stats();
        return s.is_object() && s.value("availableOutgoingBitrate", 0.0) > 300000.0;
      },
      20s))
      << send_stats().dump();
  EXPECT_TRUE(server_.take("error").empty());
}

TEST(ChromiumHostOuter, ASessionAgainstChromiumAnswering) {
  if (test::inside_netns(kInside)) GTEST_SKIP() << "the outer half";
  if (!std::filesystem::exists(test::kChromium)) GTEST_SKIP() << "no Chromium here";
  test::run_inside_new_netns(kInside, "ChromiumHost.ASessionAgainstChromiumAnswering");
}

}  // namespace
}  // namespace qs::viewer::session
