// `quillstone-host run` as a real process against the loopback account
// service and realtime stand-ins: the status file, joining and answering a
// simulated viewer, busy, refused tickets, a second agent, removal from the
// account, the memory restart, SIGINT and the supervised stdin stop.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "host/cli/config.h"
#include "host/port_mapping/ice_interfaces.h"
#include "protocol/json/wire.h"
#include "tools/local-services/account_service.h"
#include "tools/local-services/realtime_service.h"
#include "tests/support/pulse.h"
#include "tools/local-services/stun_server.h"
#include "tools/local-services/viewer_channel.h"
#include "tools/local-services/viewer_simulator.h"
#include "tests/support/chromium.h"
#include "tests/support/eventually.h"
#include "tests/support/xvfb.h"
#include "tests/transport/datachannel/viewer_channels.h"
#include "tests/transport/peer/peers.h"
#include "transport/signaling/ticket.h"

namespace qs {
namespace {

using namespace std::chrono_literals;
using local_services::AccountService;
using local_services::RealtimeService;
using local_services::ScriptedReply;
using local_services::ViewerChannel;
using local_services::ViewerSession;
using protocol::SignalMessage;

constexpr std::string_view kToken = "agent-token-process";
constexpr std::string_view kDevice = "device-process";
constexpr std::string_view kChannel = "chan-process";
constexpr std::string_view kHeartbeat = "/api/agent/heartbeat";

using test::eventually;
using test::kEventuallyBound;

// One agent process: its configuration folder, standard input (a pipe we
// hold) and standard output (its log lines).
class HostProcess {
 public:
  HostProcess(const std::string& folder, std::map<std::string, std::optional<std::string>> env) {
    auto in = make_pipe();
    auto out = make_pipe();
    EXPECT_TRUE(in && out);
    env["QUILLSTONE_CONFIG_DIR"] = folder;
    env["QUILLSTONE_LOG"] = "info,quillstone_host::signaling=debug,quillstone_host::session=debug";
    env["QUILLSTONE_DISABLE_PORT_MAPPING"] = "1";
    // No reachability probe unless a test points it at its own stand-in.
    if (!env.count("QUILLSTONE_REACHABILITY_STUN")) env["QUILLSTONE_REACHABILITY_STUN"] = "";
    // Sessions gather on loopback only, without STUN servers.
    env["QUILLSTONE_SESSION_STUN"] = "";
    env["QUILLSTONE_SESSION_BIND"] = "127.0.0.1:0";
    env["QUILLSTONE_SYNTHETIC"] = "1";
    // No X display unless a test gives one (its own Xvfb).
    if (!env.count("DISPLAY")) env["DISPLAY"] = std::nullopt;
    env["NO_COLOR"] = "1";
    SpawnOptions o;
    o.argv = {QS_HOST_PROGRAM, "run"};
    o.search_path = false;
    o.env = environment_with(env);
    o.fds = {{0, in->read.get()}, {1, out->write.get()}, {2, out->write.get()}};
    auto child = spawn(o);
    EXPECT_TRUE(child) << child.error().to_string();
    if (child) child_ = std::move(*child);
    stdin_ = std::move(in->write);
    stdout_ = std::move(out->read);
  }
  ~HostProcess() {
    if (!child_.reaped() && child_.pid() > 0) {
      (void)child_.signal(SIGKILL);
      (void)child_.wait();
    }
  }

  pid_t pid() const { return child_.pid(); }
  void close_stdin() { stdin_.reset(); }
  void interrupt() { (void)child_.signal(SIGINT); }

  // Reads what the process wrote so far (waiting at most `wait`).
  const std::string& output(std::chrono::milliseconds wait = 0ms) {
    pollfd p{stdout_.get(), POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      const ssize_t n = ::read(stdout_.get(), buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, static_cast<std::size_t>(n));
      wait = 0ms;
    }
    return out_;
  }
  bool wait_output(const std::string& text, std::chrono::milliseconds limit = kEventuallyBound) {
    return eventually([&] { return output(20ms).find(text) != std::string::npos; }, limit);
  }
  // The exit status, or nothing when it did not end within `limit`.
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds limit = kEventuallyBound) {
    std::optional<ExitStatus> status;
    eventually(
        [&] {
          output();
          auto r = child_.try_wait();
          if (r && *r) status = **r;
          return status.has_value();
        },
        limit);
    return status;
  }

 private:
  Child child_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  std::string out_;
};

// A viewer made of the viewer simulator (signalling) and our own peer
// connection (media): receive-only video and audio and the four channels.
struct RealViewer {
  RealViewer(Runtime& rt, ViewerSession signal)
      : rt(rt),
        peer(rt, peer::testing::viewer_media(), peer::testing::standard_chain(), peer::testing::loopback_config()),
        v(std::move(signal)) {
    EXPECT_TRUE(rt.block_on(peer.pc->add_transceiver(peer::MediaKind::Video)));
    EXPECT_TRUE(rt.block_on(peer.pc->add_transceiver(peer::MediaKind::Audio)));
    for (const auto& [label, reliability] : datachannel::testing::kViewerChannels) {
      auto ch = rt.block_on(peer.pc->create_data_channel({label, "", reliability, std::nullopt}));
      EXPECT_TRUE(ch) << ch.error().to_string();
      if (ch) channels.push_back(*ch);
    }
  }

  // Hello and offer, then candidates both ways until the connection is up.
  // The answer's text is kept.
  bool connect(ViewerChannel& ch, std::chrono::milliseconds limit = 20s) {
    auto offer = rt.block_on(peer.pc->create_offer());
    if (!offer || !rt.block_on(peer.pc->set_local_description(*offer))) return false;
    if (!ch.send(v.seal(v.hello())) || !ch.send(v.seal(v.offer(offer->sdp)))) return false;
    std::size_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::vector<peer::IceCandidateInit> fresh;
      {
        std::lock_guard l(peer.mu);
        fresh.assign(peer.candidates.begin() + static_cast<std::ptrdiff_t>(sent), peer.candidates.end());
        sent = peer.candidates.size();
      }
      for (const auto& c : fresh) {
        protocol::IceCandidateInit init{c.candidate, c.sdp_mid, c.sdp_mline_index, c.username_fragment};
        (void)ch.send(v.seal(SignalMessage(protocol::signal::Ice{"viewer", v.session_id(), init})));
      }
      if (peer.wait_state(peer::PeerConnectionState::Connected, 0ms)) return true;
      auto env = ch.receive(100ms);
      if (!env || env->value("sessionId", "") != v.session_id()) continue;
      auto m = v.open(*env);
      if (!m) continue;
      if (auto* a = std::get_if<protocol::signal::Answer>(&*m)) {
        answer = a->sdp;
        if (!rt.block_on(peer.pc->set_remote_description({peer::SdpType::Answer, a->sdp}))) return false;
      } else if (auto* ice = std::get_if<protocol::signal::Ice>(&*m)) {
        host_candidates.push_back(ice->candidate.candidate);
        peer::IceCandidateInit c{ice->candidate.candidate, ice->candidate.sdp_mid, ice->candidate.sdp_m_line_index,
                                 ice->candidate.username_fragment};
        (void)rt.block_on(peer.pc->add_ice_candidate(c));
      }
    }
    return false;
  }

  // Every channel reports Open within the limit.
  bool channels_open(std::chrono::milliseconds limit = kEventuallyBound) {
    for (auto& c : channels) {
      std::promise<bool> opened;
      auto fut = opened.get_future();
      asio::co_spawn(rt.executor(), [](std::shared_ptr<datachannel::DataChannel> ch, std::promise<bool>* p) -> Task<void> {
        for (;;) {
          auto e = co_await ch->next_event();
          if (!e || std::holds_alternative<datachannel::channel_event::Closed>(*e)) break;
          if (std::holds_alternative<datachannel::channel_event::Open>(*e)) {
            p->set_value(true);
            co_return;
          }
        }
        p->set_value(false);
      }(c, &opened), asio::detached);
      if (fut.wait_for(limit) != std::future_status::ready || !fut.get()) return false;
    }
    return true;
  }

  std::shared_ptr<datachannel::DataChannel> channel(std::string_view label) {
    for (std::size_t i = 0; i < channels.size(); ++i)
      if (datachannel::testing::kViewerChannels[i].first == label) return channels[i];
    return nullptr;
  }
  bool send(std::string_view label, const std::string& text) {
    auto ch = channel(label);
    return ch && rt.block_on(ch->send(datachannel::Message::text(text)));
  }
  // The next message on `label` of the given control type (messages of
  // other types skipped), or "" when none came within the limit.
  std::string next_of_type(std::string_view label, const std::string& type, std::chrono::milliseconds limit = kEventuallyBound) {
    auto ch = channel(label);
    if (!ch) return "";
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto next = asio::co_spawn(rt.executor(), datachannel::testing::next_message(ch), asio::use_future);
      if (next.wait_until(until) != std::future_status::ready) return "";
      auto m = next.get();
      if (!m) return "";
      std::string text(m->as_text());
      if (text.find("\"type\":\"" + type + "\"") != std::string::npos) return text;
    }
  }

  Runtime& rt;
  peer::testing::Peer peer;
  ViewerSession v;
  std::vector<std::shared_ptr<datachannel::DataChannel>> channels;
  std::string answer;
  std::vector<std::string> host_candidates;
};

class RunProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!signaling::development_keys()) GTEST_SKIP() << "needs a build with QS_DEVELOPMENT_KEYS";
    char tmpl[] = "/tmp/qs-run-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    folder_ = tmpl;
    ::chmod(folder_.c_str(), 0700);
    account_ = std::move(*AccountService::start());
    realtime_ = std::move(*RealtimeService::start());
    account_->set_reply("POST", std::string(kHeartbeat), ScriptedReply::json(200, R"({"ok":true,"nextInSeconds":60})"));
    Config c = Config::defaults();
    c.api_base = account_->base_url();
    c.pairing = api::Pairing{std::string(kDevice), "Process Mac", std::string(kToken), std::string(kChannel),
                             api::RealtimeConfig{realtime_->base_url(), "anon"}};
    write_config(c);
  }
  void TearDown() override {
    host_.reset();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  void write_config(const Config& c) {
    std::ofstream(folder_ + "/config.json") << config::to_text(c);
    ::chmod((folder_ + "/config.json").c_str(), 0600);
  }
  HostProcess& start(std::map<std::string, std::optional<std::string>> env = {}) {
    if (!env.count("QUILLSTONE_SUPERVISED")) env["QUILLSTONE_SUPERVISED"] = std::nullopt;
    env["QUILLSTONE_REPLACING"] = std::nullopt;
    env["XPC_SERVICE_NAME"] = std::nullopt;
    host_ = std::make_unique<HostProcess>(folder_, std::move(env));
    return *host_;
  }
  std::optional<protocol::JsonValue> status_file() {
    auto v = protocol::parse_value(read_file(folder_ + "/runtime-status.json"));
    if (!v) return std::nullopt;
    return *v;
  }
  bool wait_joined(std::chrono::milliseconds limit = kEventuallyBound) {
    return eventually(
        [&] {
          auto s = status_file();
          return s && s->value("signalingReady", false);
        },
        limit);
  }
  ViewerSession viewer(const std::string& id, std::int64_t valid_for = 60) {
    return ViewerSession::admitted_for(kToken, std::string(kDevice), id, valid_for);
  }
  std::unique_ptr<ViewerChannel> join_channel() {
    auto ch = ViewerChannel::join(realtime_->base_url(), "anon", std::string(kChannel));
    EXPECT_TRUE(ch) << ch.error().to_string();
    return ch ? std::move(*ch) : nullptr;
  }
  // The next message for `v` on the channel (others' envelopes skipped).
  std::optional<SignalMessage> next_for(ViewerChannel& ch, ViewerSession& v, std::chrono::milliseconds limit = kEventuallyBound) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto env = ch.receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!env) return std::nullopt;
      if (env->value("sessionId", "") != v.session_id()) continue;
      auto m = v.open(*env);
      EXPECT_TRUE(m) << m.error().to_string();
      if (m) return *m;
    }
    return std::nullopt;
  }

  std::string folder_;
  std::unique_ptr<AccountService> account_;
  std::unique_ptr<RealtimeService> realtime_;
  std::unique_ptr<HostProcess> host_;
};

TEST_F(RunProcess, JoinsReportsAndAnswersOneViewerAtATime) {
  auto& host = start();
  ASSERT_TRUE(wait_joined()) << host.output();
  EXPECT_NE(host.output().find("host \"Process Mac\" online as device-process (channel chan-process)"),
            std::string::npos);
  auto status = *status_file();
  EXPECT_EQ(status["deviceId"], std::string(kDevice));
  EXPECT_EQ(status["viewers"], 0);
  ASSERT_TRUE(eventually([&] { return !account_->requests_to(kHeartbeat).empty(); }));
  const auto beat = account_->requests_to(kHeartbeat).front();
  EXPECT_EQ(beat.header("authorization"), "Bearer " + std::string(kToken));
  EXPECT_NE(beat.body.find("\"account\":true"), std::string::npos);

  // Viewer A connects for real: answer, candidates, data channels.
  Runtime rt(2);
  auto ch = join_channel();
  ASSERT_TRUE(ch);
  RealViewer a(rt, viewer("viewer-a"));
  ASSERT_TRUE(a.connect(*ch)) << a.peer.states_text() << host.output();
  EXPECT_NE(a.answer.find("a=ssrc-group:FEC-FR "), std::string::npos);
  EXPECT_EQ(a.answer.find("a=ssrc-group:FEC "), std::string::npos);
  ASSERT_FALSE(a.host_candidates.empty());
  for (const auto& c : a.host_candidates) EXPECT_NE(c.find(" 127.0.0.1 "), std::string::npos) << c;
  EXPECT_TRUE(a.channels_open()) << host.output();
  EXPECT_TRUE(host.wait_output("peer connection connected")) << host.output();
  for (const char* label : {"control", "input", "motion-v1", "exchange"})
    EXPECT_TRUE(host.wait_output(std::string("data channel ") + label + " from the viewer")) << host.output();

  auto b = viewer("viewer-b");
  ASSERT_TRUE(ch->send(b.seal(b.hello())));
  auto busy = next_for(*ch, b);
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, SignalMessage(protocol::signal::Busy{"host", "viewer-b", "Another viewer is connected to this computer."}));
  EXPECT_TRUE(eventually([&] {
    auto s = status_file();
    return s && (*s)["viewers"] == 1;
  }));

  // A second agent on the same computer is refused.
  std::map<std::string, std::optional<std::string>> env{{"QUILLSTONE_SUPERVISED", std::nullopt}};
  HostProcess second(folder_, env);
  auto refused = second.wait_exit();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 1);
  EXPECT_NE(second.output().find("Error: another Quillstone host is already running on this computer"),
            std::string::npos);

  // Viewer A leaves (its connection closes): the host tears the session
  // down and ends it, and then admits the next viewer.
  rt.block_on(a.peer.pc->close());
  ASSERT_TRUE(host.wait_output("session ended")) << host.output();
  const std::string out = host.output();
  const auto closed_at = out.find("peer connection closed");
  ASSERT_NE(closed_at, std::string::npos) << out;
  EXPECT_LT(out.find("peer connection connected"), closed_at);
  EXPECT_LT(closed_at, out.find("session ended"));
  EXPECT_TRUE(eventually([&] {
    auto s = status_file();
    return s && (*s)["viewers"] == 0;
  }));
  RealViewer c(rt, viewer("viewer-c"));
  ASSERT_TRUE(c.connect(*ch)) << c.peer.states_text() << host.output();
  EXPECT_TRUE(c.channels_open()) << host.output();
  EXPECT_TRUE(eventually([&] {
    auto s = status_file();
    return s && (*s)["viewers"] == 1;
  }));

  host.interrupt();
  auto ended = host.wait_exit();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success()) << ended->to_string() << host.output();
  EXPECT_NE(host.output().find("shutting down"), std::string::npos);
  EXPECT_EQ((*status_file())["viewers"], 0);
}

// The viewer's channels are served: `stream-config` and `monitors` when
// `control` opens, `pong` for a `ping`, and an input probe answered with
// `input-ack` by the input thread (which injects into an Xvfb of the test's
// own).
TEST_F(RunProcess, AViewersControlAndInputChannelsAreAnswered) {
  test::Xvfb xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << xvfb.why();
  auto& host = start({{"DISPLAY", xvfb.display()}});
  ASSERT_TRUE(wait_joined()) << host.output();
  Runtime rt(2);
  auto ch = join_channel();
  ASSERT_TRUE(ch);
  RealViewer a(rt, viewer("viewer-channels"));
  ASSERT_TRUE(a.connect(*ch)) << a.peer.states_text() << host.output();
  ASSERT_TRUE(a.channels_open()) << host.output();

  const std::string config = a.next_of_type("control", "stream-config");
  EXPECT_NE(config.find(R"("maxBitrateKbps":)"), std::string::npos) << config << host.output();
  EXPECT_NE(config.find(R"("displayResize":false)"), std::string::npos) << config;
  const std::string monitors = a.next_of_type("control", "monitors");
  EXPECT_NE(monitors.find(R"("list":[{)"), std::string::npos) << monitors << host.output();

  ASSERT_TRUE(a.send("control", R"({"type":"ping","sentAt":1234.625})"));
  EXPECT_EQ(a.next_of_type("control", "pong"), R"({"type":"pong","sentAt":1234.625})") << host.output();

  ASSERT_TRUE(a.send("input", R"({"t":"probe","sentAt":99.5})"));
  const std::string ack = a.next_of_type("input", "input-ack");
  EXPECT_EQ(ack.rfind(R"({"type":"input-ack","sentAt":99.5,"queueMs":)", 0), 0u) << ack << host.output();
  EXPECT_NE(ack.find(R"("injectMs":)"), std::string::npos) << ack;
}

TEST_F(RunProcess, TheReachabilityProbeAsksTheConfiguredStunServerFromTheSessionPort) {
  if (!port_mapping::ice_interfaces::routed_ipv4()) GTEST_SKIP() << "this machine has no IPv4 default route";
  auto stun = local_services::StunServer::start();
  ASSERT_TRUE(stun) << stun.error().to_string();
  auto& host = start({{"QUILLSTONE_REACHABILITY_STUN", (*stun)->address().to_string()}});
  ASSERT_TRUE(wait_joined()) << host.output();
  ASSERT_TRUE(eventually([&] { return !(*stun)->requests().empty(); })) << host.output();
  EXPECT_EQ((*stun)->requests().front().from.port(), 47821);
}

// Speakers an earlier run left silenced get their sound back when the agent
// starts: the record on disk names the sink and its state before.
TEST_F(RunProcess, SpeakersLeftMutedByAnEarlierRunAreRestoredAtStart) {
  test::PulseServer pulse;
  if (!pulse.available()) GTEST_SKIP() << "no PulseAudio daemon here (" << pulse.why_not() << ")";
  const auto pactl = [&](std::vector<std::string> args) {
    SpawnOptions o;
    o.argv = {"pactl", "--server=" + pulse.server()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = run_capture(o, {}, std::chrono::seconds(5));
    return r && r->status.success() ? r->out : std::string("(pactl failed)");
  };
  pactl({"set-sink-mute", "qs_null", "1"});
  ASSERT_NE(pactl({"get-sink-mute", "qs_null"}).find("yes"), std::string::npos);
  const std::string records = folder_ + "/muted-outputs-macos.json";
  std::ofstream(records) << R"({"qs_null":{"before":{"Mute":false},"away_since":null}})";
  ::chmod(records.c_str(), 0600);

  auto& host = start({{"PULSE_SERVER", pulse.server()}});
  ASSERT_TRUE(wait_joined()) << host.output();
  EXPECT_TRUE(eventually([&] { return pactl({"get-sink-mute", "qs_null"}).find("no") != std::string::npos; }))
      << host.output();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(records); })) << host.output();
}

// Headless Chromium as the viewer's peer connection: the page offers like
// the viewer (the four channels, receive-only video and audio), the test
// carries the signalling through the viewer simulator, loopback candidates
// only. The host answers, the connection comes up and the channels open.
TEST_F(RunProcess, AChromiumViewerIsAnsweredAndItsChannelsOpen) {
  if (!std::filesystem::exists(test::kChromium)) GTEST_SKIP() << "chromium is not installed";
  auto& host = start();
  ASSERT_TRUE(wait_joined()) << host.output();
  auto ch = join_channel();
  ASSERT_TRUE(ch);
  auto v = viewer("viewer-chromium");
  test::SignalServer server;
  test::Chromium chromium(server.port(), "offer");
  auto offer = server.wait_for("offer", 30s);
  ASSERT_TRUE(offer) << "no offer from Chromium; its log:\n" << chromium.log();
  ASSERT_TRUE(ch->send(v.seal(v.hello())));
  ASSERT_TRUE(ch->send(v.seal(v.offer(*offer))));

  auto loopback = [](const std::string& line) { return line.find(" 127.0.0.1 ") != std::string::npos; };
  bool answered = false;
  bool connected = false;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!connected && std::chrono::steady_clock::now() < until) {
    for (const auto& c : server.take("candidate")) {
      if (!loopback(c)) continue;
      const protocol::IceCandidateInit init{c, "0", 0, std::nullopt};
      (void)ch->send(v.seal(SignalMessage(protocol::signal::Ice{"viewer", v.session_id(), init})));
    }
    for (const auto& s : server.take("state")) connected = connected || s == "connected";
    auto env = ch->receive(50ms);
    if (!env || env->value("sessionId", "") != v.session_id()) continue;
    auto m = v.open(*env);
    ASSERT_TRUE(m) << m.error().to_string();
    if (auto* a = std::get_if<protocol::signal::Answer>(&*m)) {
      answered = true;
      server.to_browser("answer", a->sdp);
    } else if (auto* ice = std::get_if<protocol::signal::Ice>(&*m)) {
      if (loopback(ice->candidate.candidate)) server.to_browser("candidate", ice->candidate.candidate);
    }
  }
  EXPECT_TRUE(answered) << host.output();
  ASSERT_TRUE(connected) << "Chromium's errors: " << testing::PrintToString(server.take("error")) << "\n"
                         << host.output();
  EXPECT_TRUE(host.wait_output("peer connection connected")) << host.output();
  for (const char* label : {"control", "input", "motion-v1", "exchange"})
    EXPECT_TRUE(host.wait_output(std::string("data channel ") + label + " from the viewer")) << host.output();
  EXPECT_TRUE(eventually([&] {
    auto s = status_file();
    return s && (*s)["viewers"] == 1;
  }));
  // The page posts what arrives on its channels: the host's stream-config
  // on `control`.
  const auto stream_config = [](const std::map<std::string, std::deque<std::string>>& inbox) {
    auto it = inbox.find("message");
    if (it == inbox.end()) return false;
    for (const auto& m : it->second)
      if (m.rfind(R"(control:{"type":"stream-config",)", 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(server.wait(stream_config, 10s)) << testing::PrintToString(server.take("message")) << host.output();
}

TEST_F(RunProcess, ForgedAndExpiredTicketsAreRefused) {
  auto& host = start();
  ASSERT_TRUE(wait_joined()) << host.output();
  auto ch = join_channel();
  ASSERT_TRUE(ch);
  auto forged = ViewerSession::admitted_for("another-token", std::string(kDevice), "forged", 60);
  ASSERT_TRUE(ch->send(forged.seal(forged.hello())));
  auto expired = viewer("expired", -5);
  ASSERT_TRUE(ch->send(expired.seal(expired.hello())));
  EXPECT_TRUE(host.wait_output("ignoring malformed signal: ticket expired")) << host.output();
  EXPECT_NE(host.output().find("ignoring malformed signal: "), host.output().rfind("ignoring malformed signal: "));
  EXPECT_FALSE(next_for(*ch, forged, 300ms));
  EXPECT_FALSE(next_for(*ch, expired, 300ms));
}

TEST_F(RunProcess, RemovalFromTheAccountMarksTheStatusAndExitsWith78) {
  account_->set_reply("POST", std::string(kHeartbeat), ScriptedReply::json(403, R"({"ok":true})"));
  auto& host = start();
  auto ended = host.wait_exit();
  ASSERT_TRUE(ended) << host.output();
  EXPECT_EQ(ended->code, 78) << host.output();
  EXPECT_NE(host.output().find("this computer was removed from the account; link it again in the Quillstone app"),
            std::string::npos);
  auto status = status_file();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["removed"], true);
  EXPECT_EQ((*status)["signalingReady"], false);
}

TEST_F(RunProcess, ASupervisedAgentOverItsMemoryLimitExitsWith75) {
  auto& host = start({{"QUILLSTONE_SUPERVISED", "1"}, {"QUILLSTONE_MEMORY_LIMIT_MB", "0"}});
  auto ended = host.wait_exit();
  ASSERT_TRUE(ended) << host.output();
  EXPECT_EQ(ended->code, 75);
  EXPECT_NE(host.output().find("is above its 0 MB limit; restarting to free it"), std::string::npos);
  EXPECT_EQ(host.output().find("started replacement host"), std::string::npos);
}

TEST_F(RunProcess, AnAgentRunningAloneStartsItsReplacementAndExitsWith75) {
  // Orphaned replacements become our children, so they can be reaped.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto& host = start({{"QUILLSTONE_MEMORY_LIMIT_MB", "0"}});
  auto ended = host.wait_exit();
  ASSERT_TRUE(ended) << host.output();
  EXPECT_EQ(ended->code, 75);
  std::smatch m;
  const std::string out = host.output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("started replacement host \\(pid ([0-9]+)\\)"))) << out;
  const pid_t replacement = static_cast<pid_t>(std::stol(m[1]));
  // The replacement claims the port and reports, with the default limits.
  ASSERT_TRUE(eventually([&] {
    auto s = status_file();
    return s && (*s)["pid"] == replacement && (*s)["signalingReady"] == true;
  }, 40s));
  ::kill(replacement, SIGINT);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(replacement, &wstatus, 0), replacement);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(RunProcess, ASupervisedAgentStopsWhenItsParentClosesStandardInput) {
  auto& host = start({{"QUILLSTONE_SUPERVISED", ""}});
  ASSERT_TRUE(wait_joined()) << host.output();
  host.close_stdin();
  auto ended = host.wait_exit();
  ASSERT_TRUE(ended) << host.output();
  EXPECT_TRUE(ended->success()) << ended->to_string() << "\n" << host.output();
  EXPECT_NE(host.output().find("shutting down"), std::string::npos);
}

}  // namespace
}  // namespace qs
