// The session builder: media registrations, the first media values, the
// chain, the connect deadline (virtual clock), and whole builds on loopback
// with the viewer's offer, the port claim, the candidate queue and the two
// endings seen by fakes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/session/builder.h"
#include "tests/host/session/support.h"
#include "tests/support/case_name.h"
#include "tests/support/log_capture.h"
#include "tests/support/udp_socket.h"

namespace qs::host::session {
namespace {

// Calls log_lines() during static initialization, ahead of the test bodies, so that the log is
// already being captured when the deadline cases look for their message. The comma operator
// discards the result and keeps `true`.
[[maybe_unused]] const bool kCapturing = (test::log_lines(), true);

using namespace std::chrono_literals;
using local::EncoderPreference;
using testing::Loop;
using transport::IpAddr;
using transport::SocketAddr;

// A file that cannot be opened gives an empty string, not an error, so a missing fixture shows up
// later as a refused offer.
std::string read_fixture(const std::string& name) {
  std::ifstream f(std::string(QS_FIXTURES) + "/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// --- registrations ------------------------------------------------------------

struct MediaCase {
  const char* name;
  local::EncoderPreference preference;
  // Filled by position in the table: software encoder, HEVC disabled, FlexFEC disabled.
  CodecSwitches switches;
  std::vector<std::string> codecs;
};

class MediaTable : public ::testing::TestWithParam<MediaCase> {};

TEST_P(MediaTable, RegistersTheCodecsInOrder) {
  auto m = session_media(GetParam().preference, GetParam().switches);
  ASSERT_TRUE(m);
  std::vector<std::string> names;
  // Name and payload type are joined into one string, such as "video/H264/102", so a single vector
  // comparison covers the codecs, their numbers and their order.
  for (const auto& [kind, c] : m->codecs()) names.push_back(c.mime_type + "/" + std::to_string(c.payload_type));
  EXPECT_EQ(names, GetParam().codecs);
}

const std::vector<std::string> kAll{"video/H264/102", "video/H265/126", "video/flexfec-03/53", "audio/opus/111"};
const std::vector<std::string> kNoHevc{"video/H264/102", "video/flexfec-03/53", "audio/opus/111"};

// H265 disappears for three separate reasons: the software preference, the software encoder switch
// or its own switch. The remaining codecs keep their payload types, so 102 stays H264 whatever is
// left out.
INSTANTIATE_TEST_SUITE_P(
    Table, MediaTable,
    ::testing::Values(MediaCase{"automatic", local::EncoderPreference::Auto, {}, kAll},
                      MediaCase{"hardware", local::EncoderPreference::Hardware, {}, kAll},
                      MediaCase{"software preference", local::EncoderPreference::Software, {}, kNoHevc},
                      MediaCase{"software encoder variable", local::EncoderPreference::Auto, {true, false, false}, kNoHevc},
                      MediaCase{"hevc disabled", local::EncoderPreference::Auto, {false, true, false}, kNoHevc},
                      MediaCase{"flexfec disabled", local::EncoderPreference::Auto, {false, false, true},
                                {"video/H264/102", "video/H265/126", "audio/opus/111"}}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

// An empty HostStages leaves every slot on its default stage. The list closes with the chain's own
// "end" entry, so the FlexFEC slot is the last but one.
TEST(SessionChain, HostStagesSitOutsideAndInsideTheStandardOnes) {
  HostStageInputs in;
  auto chain = session_chain({}, in).build();
  EXPECT_EQ(rtp::chain_names(*chain),
            (std::vector<std::string>{"path feedback", "video feedback", "sender-report", "receiver-report",
                                      "nack-generator", "nack-responder", "twcc-feedback", "flexfec sender", "end"}));
}

// Each factory notes a different field of the inputs it receives. The result {20000, 1234} shows
// that both got the values given here and that the path stage is created before the FlexFEC one.
TEST(SessionChain, SlotsTakeTheGivenStagesWithTheSharedHandles) {
  // name() returns a view into `n_`, so the text is valid only as long as the stage lives.
  struct Named final : rtp::Interceptor {
    explicit Named(std::string n) : n_(std::move(n)) {}
    std::string_view name() const override { return n_; }
    std::string n_;
  };
  HostStageInputs in{1234, std::make_shared<MediaControls>(), std::make_shared<cc::PathHandles>(), 20000};
  std::vector<std::uint32_t> seen;
  HostStages stages;
  stages.path_feedback = [&](const HostStageInputs& i) {
    seen.push_back(i.bitrate_setting_kbps);
    return std::make_unique<Named>("path");
  };
  stages.flexfec = [&](const HostStageInputs& i) {
    seen.push_back(i.video_ssrc);
    return std::make_unique<Named>("fec");
  };
  auto names = rtp::chain_names(*session_chain(stages, in).build());
  EXPECT_EQ(names.front(), "path");
  EXPECT_EQ(names[names.size() - 2], "fec");
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{20000, 1234}));
}

// The default FlexFEC slot protects the video stream at the session's
// `fec_share` once the stream is bound with its repair stream.
TEST(SessionChain, DefaultFlexFecStageReadsTheSessionShare) {
  HostStageInputs in{1234, std::make_shared<MediaControls>(), std::make_shared<cc::PathHandles>(), 20000};
  auto chain = session_chain({}, in).build();
  rtp::StreamInfo info;
  info.ssrc = 1234;
  info.ssrc_fec = 999;
  info.payload_type_fec = 53;
  // The repair SSRC 999 and payload type 53 reach the stage through this call, so it has to come
  // before the first packet.
  chain->bind_local_stream(info);
  // Sends one packet with the marker set, which makes it a complete frame, then drains the chain
  // and returns the SSRCs that came out. Media shows as 1234 and repair as 999.
  auto frame = [&](std::uint16_t seq) {
    rtp::Packet p;
    p.header.ssrc = 1234;
    p.header.sequence_number = seq;
    p.header.marker = true;
    p.payload = {1, 2, 3};
    EXPECT_TRUE(chain->handle_write(rtp::Message{{}, {}, p}));
    std::vector<std::uint32_t> ssrcs;
    while (auto m = chain->poll_write())
      if (m->rtp()) ssrcs.push_back(m->rtp()->header.ssrc);
    return ssrcs;
  };
  EXPECT_EQ(frame(1), (std::vector<std::uint32_t>{1234}));  // share 0: no repair
  // Changed after the chain was built and the stream bound: the stage has to read the share from
  // the shared MediaControls as it runs, not copy it at creation. With a share of 10, even a
  // one-packet frame gets a whole repair packet.
  in.media->fec_share = 10;
  EXPECT_EQ(frame(2), (std::vector<std::uint32_t>{1234, 999}));
}

struct ValuesCase {
  const char* name;
  std::uint32_t max_fps;
  // Empty means that the viewer sent no display at all, which is different from sending a rate
  // that is then ignored.
  std::optional<std::uint32_t> refresh;
  std::uint32_t fps_ceiling;
  std::uint32_t bitrate;
  std::uint32_t fps_target;
  std::uint32_t bitrate_target;
};

class FirstValues : public ::testing::TestWithParam<ValuesCase> {};

// The capabilities go through lowered_caps first, as the limits are applied to the lowered form.
// The viewer asks for 1440 lines and the host allows 1080, so the height target is 1080 in every
// row. A new session also starts with no transport cap and a keyframe already requested.
TEST_P(FirstValues, FollowTheWishesAndTheCeilings) {
  const auto& c = GetParam();
  protocol::ViewerCapabilities caps;
  caps.max_fps = c.max_fps;
  caps.max_height = 1440;
  if (c.refresh) caps.display = protocol::ViewerDisplay{1728, 1117, 2.0, *c.refresh};
  HostLimits limits{c.fps_ceiling, 1080, c.bitrate, local::EncoderPreference::Auto, true};
  MediaControls media;
  initial_media_values(media, lowered_caps(caps), limits);
  EXPECT_EQ(media.fps_target.load(), c.fps_target);
  EXPECT_EQ(media.bitrate_target_kbps.load(), c.bitrate_target);
  EXPECT_EQ(media.height_target.load(), 1080u);
  EXPECT_EQ(media.transport_cap_kbps.load(), cc::kNoCap);
  EXPECT_TRUE(media.keyframe_wanted->load());
}

// The frame rate is the smallest of wish, display rate and host ceiling, and at least 1: 120, 60
// and 240 give 60, while a wish or a ceiling of 0 gives 1. A 20 Hz display is left out of that
// minimum, so the result is 120 and not 20. The bitrate setting passes through up to 8000, so 5000
// stays and 20000 is lowered.
INSTANTIATE_TEST_SUITE_P(
    Table, FirstValues,
    ::testing::Values(ValuesCase{"120 on a 60 Hz display", 120, 60, 240, 5000, 60, 5000},
                      ValuesCase{"a 20 Hz display is ignored", 120, 20, 240, 5000, 120, 5000},
                      ValuesCase{"no display", 120, std::nullopt, 240, 5000, 120, 5000},
                      ValuesCase{"a wish of 0", 0, std::nullopt, 240, 5000, 1, 5000},
                      ValuesCase{"the host ceiling", 120, std::nullopt, 30, 5000, 30, 5000},
                      ValuesCase{"a ceiling of 0 counts as 1", 120, std::nullopt, 0, 5000, 1, 5000},
                      ValuesCase{"the bitrate capped at 8000", 60, std::nullopt, 240, 20000, 60, 8000}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

// --- connect deadline ------------------------------------------------------------

struct DeadlineCase {
  const char* name;
  std::uint8_t status;
  bool stopped;
  // Whether the session end is sent and logged. The task itself finishes at the deadline in every
  // case.
  bool ends;
};

class ConnectDeadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(ConnectDeadline, EndsOnlyASessionThatNeverConnected) {
  Loop loop;
  auto status = std::make_shared<std::atomic<std::uint8_t>>(GetParam().status);
  auto stop = std::make_shared<std::atomic<bool>>(GetParam().stopped);
  auto [tx, rx] = qs::channel<std::string>(8);
  // Two cases share the status kNeverConnected, and the captured log outlives a single test.
  // Without the "s" suffix the stopped case would find the message logged by the first case and
  // fail.
  const std::string id = std::string("s-deadline-") + std::to_string(GetParam().status) + (GetParam().stopped ? "s" : "");
  bool done = false;
  loop.spawn(connect_timeout_task(id, kConnectDeadline, status, stop, tx, loop.clock), &done);
  // One millisecond short of the 20 s deadline, then exactly on it, so both an early and a late
  // end are caught. The stopped case also waits until then: the flag suppresses the ending but
  // does not cut the wait short.
  loop.advance(19999ms);
  EXPECT_FALSE(done);
  loop.advance(1ms);
  EXPECT_TRUE(done);
  auto sent = rx.try_recv();
  EXPECT_EQ(sent.has_value(), GetParam().ends);
  EXPECT_EQ(test::logged("peer connection not established within 20s session=\"" + id + "\""), GetParam().ends);
}

// A connection that was made and then lost is not ended here, since the deadline applies only
// while the status is still kNeverConnected.
INSTANTIATE_TEST_SUITE_P(Table, ConnectDeadline,
                         ::testing::Values(DeadlineCase{"never connected", kNeverConnected, false, true},
                                           DeadlineCase{"connected", kConnected, false, false},
                                           DeadlineCase{"connected then lost", kDisconnected, false, false},
                                           DeadlineCase{"stopped", kNeverConnected, true, false}),
                         [](const auto& info) { return test::case_name(info.index, info.param.name); });

// --- whole builds ----------------------------------------------------------------

class RecordingDisplay final : public DisplayState {
 public:
  // Lets a test run its own code at the moment the display is restored, so that it can look at the
  // state of everything else just then.
  explicit RecordingDisplay(std::function<void()> on_restore) : on_restore_(std::move(on_restore)) {}
  void restore() override { on_restore_(); }

 private:
  std::function<void()> on_restore_;
};

// Holds everything a session build needs, with the far ends kept in the fixture: the command
// receiver, the signal and end receivers, and the typing count. Events are collected in `order_`,
// and tests compare that list. Tests adjust `config_` before calling build().
class Build : public ::testing::Test {
 protected:
  Build() : runtime_(2) {
    auto [cmd_tx, cmd_rx] = input::make_command_channel<input::InputCommand>(input::kCommandCapacity);
    commands_.emplace(std::move(cmd_rx));
    input_.emplace(input::InputHandle{std::move(cmd_tx), std::make_shared<std::atomic<std::uint64_t>>(0)});
    config_.io = &runtime_.context();
    config_.clock = &clock_;
    config_.stun_urls = {};
    // Port 0 lets the system pick a free port on loopback. Together with the empty STUN list this
    // keeps the build off the network, and because of it loopback candidates have to be allowed.
    config_.bind_override = std::vector<SocketAddr>{SocketAddr(IpAddr::v4_loopback(), 0)};
    config_.loopback_candidates = true;
    config_.typing_started = [this] { ++typing_; };
    config_.typing_ended = [this] { --typing_; };
  }

  // Each call makes new channels and replaces the receivers held by the fixture, so the receivers
  // of an earlier session are dropped.
  BuildInputs inputs(std::string id = "s-build") {
    auto [sig_tx, sig_rx] = qs::channel<protocol::SignalMessage>(64);
    auto [end_tx, end_rx] = qs::channel<std::string>(8);
    signals_ = std::move(sig_rx);
    ends_ = std::move(end_rx);
    BuildInputs in;
    in.caps.max_fps = 60;
    in.caps.max_height = 1080;
    in.session_id = std::move(id);
    in.limits = HostLimits{60, 2160, 20000, local::EncoderPreference::Auto, true};
    in.signals = std::move(sig_tx);
    in.session_end = std::move(end_tx);
    in.input = input_;
    // This lambda is a coroutine, and its captured `this` lives in the lambda object, not in the
    // coroutine frame. The object therefore has to stay alive until the task has finished.
    in.input_start = [this]() -> Task<void> {
      record("input start");
      co_return;
    };
    return in;
  }

  std::unique_ptr<ViewerSession> build(BuildInputs in) {
    auto built = runtime_.block_on(build_viewer_session(config_, std::move(in)));
    // The error text is evaluated only when the check fails. The caller then gets a null session,
    // which is why the tests assert on the pointer before they use it.
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? std::move(*built) : nullptr;
  }

  // Takes the lock because events also arrive from the blocking pool, where the release work runs.
  void record(std::string what) {
    std::lock_guard l(mu_);
    order_.push_back(std::move(what));
  }
  // The commands queued so far, by name.
  void drain_commands() {
    // A command enters the list when it is drained, not when it was sent. A test that cares about
    // its place among other events has to drain at the right moment.
    while (auto c = commands_->try_recv()) {
      if (std::holds_alternative<input::command::ReleaseAndRefresh>(*c)) record("reset");
      else if (std::holds_alternative<input::command::Wake>(*c)) record("wake");
      else if (std::holds_alternative<input::command::SetTarget>(*c)) record("set target");
      else record("other");
    }
  }
  std::vector<std::string> order() {
    std::lock_guard l(mu_);
    return order_;
  }

  Runtime runtime_;
  VirtualClock clock_;
  BuilderConfig config_;
  std::optional<input::CommandReceiver<input::InputCommand>> commands_;
  std::optional<input::InputHandle> input_;
  Receiver<protocol::SignalMessage> signals_;
  Receiver<std::string> ends_;
  std::atomic<int> typing_{0};
  std::mutex mu_;
  std::vector<std::string> order_;
};

TEST_F(Build, AnswersTheViewersOfferWithItsCodecs) {
  auto session = build(inputs());
  ASSERT_TRUE(session);
  EXPECT_EQ(typing_, 1);
  drain_commands();
  EXPECT_EQ(order(), (std::vector<std::string>{"input start", "set target"}));
  // The limits in inputs() allow 20000, and the first target is still capped at 8000.
  EXPECT_EQ(session->shared()->media->bitrate_target_kbps.load(), 8000u);
  // The offer has to be set before the answer is created, since the answer is built from what the
  // viewer offered.
  ASSERT_TRUE(runtime_.block_on(session->set_remote_offer(read_fixture("sdp/viewer_offer.sdp"))));
  auto answer = runtime_.block_on(session->create_answer());
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_NE(answer->find("a=rtpmap:102 H264/90000"), std::string::npos);
  EXPECT_NE(answer->find("a=rtpmap:53 flexfec-03/90000"), std::string::npos);
  EXPECT_NE(answer->find("a=rtpmap:111 opus/48000/2"), std::string::npos);
  EXPECT_NE(answer->find("a=msid:quillstone screen"), std::string::npos);
  runtime_.block_on(session->close());
  session.reset();
  // The typing count falls when the session object is destroyed; close() alone leaves it at 1, as
  // the last test shows.
  EXPECT_EQ(typing_, 0);
}

TEST_F(Build, WithoutFlexFecTheAnswerLacksPayloadType53) {
  config_.switches.disable_flexfec = true;
  auto session = build(inputs());
  ASSERT_TRUE(session);
  ASSERT_TRUE(runtime_.block_on(session->set_remote_offer(read_fixture("sdp/viewer_offer.sdp"))));
  auto answer = runtime_.block_on(session->create_answer());
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->find("flexfec"), std::string::npos);
  // The payload type can also appear as a bare number in the format list of the media line, where
  // the codec name is not written, so the name check alone would miss it.
  EXPECT_EQ(answer->find(" 53"), std::string::npos) << *answer;
  runtime_.block_on(session->close());
}

// Candidates 0 to 128 are offered, 129 in all, and the last one kept is 127. A full queue
// therefore drops the newcomer and not the oldest entry.
TEST_F(Build, QueuesAtMost128CandidatesBeforeTheOffer) {
  auto session = build(inputs());
  ASSERT_TRUE(session);
  for (int i = 0; i < 129; ++i) {
    protocol::IceCandidateInit c{"candidate:" + std::to_string(i) + " 1 udp 2130706431 127.0.0.1 " +
                                     std::to_string(40000 + i) + " typ host",
                                 "0", 0, std::nullopt};
    runtime_.block_on(session->add_remote_candidate(std::move(c)));
  }
  ASSERT_EQ(session->pending_candidates().size(), 128u);
  // The trailing space is part of the 14 characters compared, so the number has to end there.
  EXPECT_EQ(session->pending_candidates().back().candidate.substr(0, 14), "candidate:127 ");
  runtime_.block_on(session->close());
}

TEST_F(Build, HoldsThePortClaimUntilReleased) {
  port_mapping::PortGate gate;
  std::uint16_t port = 0;  // a free loopback port stands in for 47821
  {
    // The probe socket only finds a free port. The inner block closes it before the build, which
    // has to bind the same port itself.
    test::UdpSocket probe;
    port = probe.local().port();
  }
  // With the override gone, the builder takes its address from the gate, the routed address and
  // the session port. The functions set below replace the questions it would put to the real
  // machine.
  config_.bind_override.reset();
  config_.gate = &gate;
  config_.session_port = port;
  config_.routed_ipv4 = [] { return std::optional<IpAddr>(IpAddr::v4_loopback()); };
  config_.snapshot = [](const IpAddr&) { return port_mapping::SessionSnapshot{std::nullopt, std::nullopt, true}; };
  config_.udp_addrs = [] { return std::vector<SocketAddr>{}; };
  auto session = build(inputs());
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->port_claim());
  EXPECT_EQ(session->port_claim()->address(), SocketAddr(IpAddr::v4_loopback(), port));
  ASSERT_TRUE(session->router_hints());
  EXPECT_TRUE(session->router_hints()->forward_allowed);
  EXPECT_EQ(gate.holders(), 1u);
  runtime_.block_on(session->close());
  // The claim belongs to the session object, so the gate is expected to be empty once the session
  // is gone.
  session.reset();
  EXPECT_EQ(gate.holders(), 0u);
}

// Everything up to the peer connection succeeds, so the port claim is already held when the build
// fails. The error path has to give it back, and the typing count has to be at 0 afterwards.
TEST_F(Build, AFailedBuildGivesTheClaimBackAndNeverCountsTheSession) {
  port_mapping::PortGate gate;
  config_.bind_override.reset();
  config_.gate = &gate;
  config_.routed_ipv4 = [] { return std::optional<IpAddr>(IpAddr::v4_loopback()); };
  // Reports the address as bound without touching a real port, so the test does not depend on the
  // session port being free on this machine.
  config_.bind_probe = [](const SocketAddr&) { return BindTry{BindOutcome::Bound, {}}; };
  config_.udp_addrs = [] { return std::vector<SocketAddr>{SocketAddr(IpAddr::v4_loopback(), 0)}; };
  config_.stun_urls = {"stun:"};  // malformed: the peer connection is not created
  auto built = runtime_.block_on(build_viewer_session(config_, inputs()));
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().to_string().find("create the peer connection"), std::string::npos);
  EXPECT_EQ(gate.holders(), 0u);
  EXPECT_EQ(typing_, 0);
}

// close: wake, the connection closed, display restored, input reset; the
// release after it: display restored and input reset again (on the blocking
// pool), the typing-pointer count lowered once.
TEST_F(Build, CloseThenReleaseRunInOrder) {
  auto session = build(inputs());
  ASSERT_TRUE(session);
  drain_commands();
  // Removes the events of the build, so that the list below holds the teardown only.
  order_.clear();
  auto pc = session->peer_connection();
  // Replaces the display after the build. The callback holds its own reference to the connection,
  // because it runs a second time after the session is gone and still reads the connection state.
  session->shared()->display = std::make_shared<RecordingDisplay>([this, pc] {
    // Drains before recording, so that the wake sent ahead of the restore is listed ahead of it.
    // Without this it would appear only after the restore.
    drain_commands();
    record(std::string("restore, connection ") + peer::to_string(pc->connection_state()));
  });
  runtime_.block_on(session->close());
  drain_commands();
  EXPECT_TRUE(session->shared()->stop->load());
  // The generation starts at 0 in the fixture, and close raises it once.
  EXPECT_EQ(input_->generation->load(), 1u);
  EXPECT_EQ(order(), (std::vector<std::string>{"wake", "restore, connection closed", "reset"}));
  EXPECT_EQ(typing_, 1);
  session.reset();
  EXPECT_EQ(typing_, 0);
  // The release work runs on another thread after reset() has returned, so the test polls for the
  // five entries, for about a second at least (500 rounds of 2 ms), before it compares.
  for (int i = 0; i < 500 && order().size() < 5; ++i) {
    std::this_thread::sleep_for(2ms);
    drain_commands();
  }
  EXPECT_EQ(order(), (std::vector<std::string>{"wake", "restore, connection closed", "reset",
                                               "restore, connection closed", "reset"}));
}

}  // namespace
}  // namespace qs::host::session
