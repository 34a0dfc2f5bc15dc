// `quillstone-host run` as a real process against the loopback account
// service and realtime stand-ins: the status file, joining and answering a
// simulated viewer, busy, refused tickets, a second agent, removal from the
// account, the memory restart, SIGINT, the supervised stdin stop, a grant from
// the account service admitted, and headless Chromium as the viewer: answered,
// its channels open, the video it decodes.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <regex>
#include <sstream>
#include <tuple>

#include "base/encoding.h"
#include "host/port_mapping/ice_interfaces.h"
#include "platform/linux/xtest_injector.h"
#include "tests/host/agent/host_process.h"
#include "tests/support/chromium.h"
#include "tests/support/pulse.h"
#include "tests/support/xvfb.h"
#include "tools/local-services/app_account.h"
#include "tools/local-services/stun_server.h"
#include "viewer/app/account.h"
#include "viewer/app/grant.h"

namespace qs::host::agent {
namespace {

using namespace process_test;

class RunProcess : public process_test::AgentProcessTest {};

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

// Pointer following through the program's wiring: a viewer in the
// background that asks to follow the pointer is told where the pointer of
// the host's X display goes, as fractions of the shown display.
TEST_F(RunProcess, AnAwayViewerFollowsThePointerMovedOnTheHostsDisplay) {
  test::Xvfb xvfb("1920x1080x24");  // the size of the synthetic display
  if (xvfb.display().empty()) GTEST_SKIP() << xvfb.why();
  auto mover = platform::linux_x11::XTestInjector::open(xvfb.display());
  ASSERT_TRUE(mover) << mover.error().to_string();
  ASSERT_TRUE((*mover)->post_mouse(platform::MouseEvent{.x = 100, .y = 100}));
  auto& host = start({{"DISPLAY", xvfb.display()}});
  ASSERT_TRUE(wait_joined()) << host.output();
  Runtime rt(2);
  auto ch = join_channel();
  ASSERT_TRUE(ch);
  RealViewer a(rt, viewer("viewer-away"));
  ASSERT_TRUE(a.connect(*ch)) << a.peer.states_text() << host.output();
  ASSERT_TRUE(a.channels_open()) << host.output();
  ASSERT_FALSE(a.next_of_type("control", "monitors").empty()) << host.output();
  ASSERT_TRUE(a.send("control", R"({"type":"viewer-away","away":true})"));
  ASSERT_TRUE(a.send("control", R"({"type":"pointer-follow","on":true})"));
  // Each place the pointer is moved to is told; a still pointer is told once.
  for (const auto& [x, y, told] : std::vector<std::tuple<double, double, std::string>>{
           {960, 270, R"({"type":"pointer","x":0.5,"y":0.25})"},
           {480, 810, R"({"type":"pointer","x":0.25,"y":0.75})"}}) {
    ASSERT_TRUE((*mover)->post_mouse(platform::MouseEvent{.x = x, .y = y}));
    std::string seen;
    for (int i = 0; i < 20 && seen != told; ++i) {
      seen = a.next_of_type("control", "pointer");
      if (seen.empty()) break;
    }
    EXPECT_EQ(seen, told) << host.output();
  }
  EXPECT_TRUE(host.wait_output("the viewer went to the background")) << host.output();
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

// Carries the signalling between headless Chromium on the page (offering
// like the viewer: the four channels, receive-only video and audio) and the
// host through the viewer simulator, loopback candidates only, until the
// page reports the connection up. Whether the host answered and whether the
// connection came up.
struct ChromiumViewer {
  bool answered = false;
  bool connected = false;
};
ChromiumViewer connect_chromium(HostProcess& host, ViewerChannel& ch, ViewerSession& v,
                                test::SignalServer& server, test::Chromium& chromium,
                                const SignalMessage& hello) {
  ChromiumViewer out;
  auto offer = server.wait_for("offer", kEventuallyBound);
  EXPECT_TRUE(offer) << "no offer from Chromium; its log:\n" << chromium.log();
  if (!offer) return out;
  EXPECT_TRUE(ch.send(v.seal(hello)));
  EXPECT_TRUE(ch.send(v.seal(v.offer(*offer))));

  auto loopback = [](const std::string& line) { return line.find(" 127.0.0.1 ") != std::string::npos; };
  const auto until = std::chrono::steady_clock::now() + kEventuallyBound;
  while (!out.connected && std::chrono::steady_clock::now() < until) {
    for (const auto& c : server.take("candidate")) {
      if (!loopback(c)) continue;
      const protocol::IceCandidateInit init{c, "0", 0, std::nullopt};
      (void)ch.send(v.seal(SignalMessage(protocol::signal::Ice{"viewer", v.session_id(), init})));
    }
    for (const auto& s : server.take("state")) out.connected = out.connected || s == "connected";
    auto env = ch.receive(50ms);
    if (!env || env->value("sessionId", "") != v.session_id()) continue;
    auto m = v.open(*env);
    EXPECT_TRUE(m) << m.error().to_string();
    if (!m) return out;
    if (auto* a = std::get_if<protocol::signal::Answer>(&*m)) {
      out.answered = true;
      server.to_browser("answer", a->sdp);
    } else if (auto* ice = std::get_if<protocol::signal::Ice>(&*m)) {
      if (loopback(ice->candidate.candidate)) server.to_browser("candidate", ice->candidate.candidate);
    }
  }
  EXPECT_TRUE(out.connected) << "Chromium's errors: " << testing::PrintToString(server.take("error")) << "\n"
                             << host.output();
  return out;
}

// Headless Chromium as the viewer's peer connection: the host answers, the
// connection comes up and the channels open.
TEST_F(RunProcess, AChromiumViewerIsAnsweredAndItsChannelsOpen) {
  if (!std::filesystem::exists(test::kChromium)) GTEST_SKIP() << "chromium is not installed";
  auto& host = start();
  ASSERT_TRUE(wait_joined()) << host.output();
  auto ch = join_channel();
  ASSERT_TRUE(ch);
  auto v = viewer("viewer-chromium");
  test::SignalServer server;
  test::Chromium chromium(server.port(), "offer");
  const auto [answered, connected] = connect_chromium(host, *ch, v, server, chromium, v.hello());
  EXPECT_TRUE(answered) << host.output();
  ASSERT_TRUE(connected);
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

// What the page reported of the inbound video at one moment: the codec,
// the frames decoded so far, the time code it read off the picture it
// showed and that picture's glass-to-glass delay in ms (none when it could
// not read a code).
struct ChromiumVideo {
  std::string codec;
  std::uint64_t frames = 0;
  std::optional<std::uint32_t> time_code;
  std::optional<std::uint32_t> delay_ms;
  std::chrono::steady_clock::time_point at;
};

// Headless Chromium receives the host's video track: it decodes H.264, more
// frames as time goes on, and the picture it shows carries the synthetic
// display's time code, moving forward. The page's delay from the time code
// to its reading is printed (median and max) and only checked for sanity:
// under 10 s for every reading, so a clock the wrong way round (a code
// ahead of the page's clock wraps to near 2^24 ms) or a stuck picture fails.
TEST_F(RunProcess, AChromiumViewerDecodesTheHostsVideoAndItsTimeCodeAdvances) {
  if (!std::filesystem::exists(test::kChromium)) GTEST_SKIP() << "chromium is not installed";
  auto& host = start();
  ASSERT_TRUE(wait_joined()) << host.output();
  auto ch = join_channel();
  ASSERT_TRUE(ch);
  auto v = viewer("viewer-chromium-video");
  test::SignalServer server;
  test::Chromium chromium(server.port(), "offer");
  ASSERT_TRUE(connect_chromium(host, *ch, v, server, chromium, small_hello(v)).connected);

  std::vector<ChromiumVideo> reports;
  const auto collect = [&] {
    for (const auto& line : server.take("video")) {
      std::istringstream in(line);
      ChromiumVideo r;
      long long code = -1, delay = -1;
      if (!(in >> r.codec >> r.frames >> code >> delay)) continue;
      if (code >= 0) r.time_code = static_cast<std::uint32_t>(code);
      if (delay >= 0) r.delay_ms = static_cast<std::uint32_t>(delay);
      r.at = std::chrono::steady_clock::now();
      reports.push_back(r);
    }
  };
  const auto summary = [&] {
    std::string s;
    for (const auto& r : reports)
      s += r.codec + " " + std::to_string(r.frames) + " " + (r.time_code ? std::to_string(*r.time_code) : "-") + " " +
           (r.delay_ms ? std::to_string(*r.delay_ms) + " ms" : "-") + "\n";
    return s;
  };

  // Frames decode, and some seconds later there are more.
  ASSERT_TRUE(eventually([&] {
    collect();
    return !reports.empty() && reports.back().frames > 0;
  })) << summary() << host.output();
  const ChromiumVideo first = reports.back();
  EXPECT_EQ(first.codec, "video/H264");
  ASSERT_TRUE(eventually([&] {
    collect();
    return reports.back().at - first.at >= 3s;
  })) << summary();
  const ChromiumVideo later = reports.back();
  EXPECT_EQ(later.codec, "video/H264");
  EXPECT_GT(later.frames, first.frames) << summary();

  // The time codes read off the shown picture move forward (a step of
  // under half the 24-bit range), never back.
  std::size_t forward = 0, backward = 0;
  ASSERT_TRUE(eventually([&] {
    collect();
    forward = backward = 0;
    std::optional<std::uint32_t> previous;
    for (const auto& r : reports) {
      if (!r.time_code) continue;
      if (previous) {
        const std::uint32_t step = (*r.time_code - *previous) & 0xFFFFFF;
        if (step != 0 && step < 0x800000) ++forward;
        if (step >= 0x800000) ++backward;
      }
      previous = r.time_code;
    }
    return forward >= 3;
  })) << summary();
  EXPECT_EQ(backward, 0u) << summary();

  // Every code read has a delay, each at least 0 (by its form) and under
  // 10 s; no timing target.
  std::vector<std::uint32_t> delays;
  for (const auto& r : reports) {
    EXPECT_EQ(r.time_code.has_value(), r.delay_ms.has_value()) << summary();
    if (r.delay_ms) delays.push_back(*r.delay_ms);
  }
  ASSERT_FALSE(delays.empty()) << summary();
  std::sort(delays.begin(), delays.end());
  std::cout << "glass-to-glass delay in Chromium over " << delays.size() << " readings: median "
            << delays[delays.size() / 2] << " ms, max " << delays.back() << " ms\n";
  EXPECT_LT(delays.back(), 10'000u) << summary();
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

// The viewer's own path to a session: the account service grants it one
// for this computer, the grant travels as a connect link, and the ticket in
// it (sealed under the host's agent token) is admitted by the running host.
TEST_F(RunProcess, AGrantFromTheAccountServiceIsAdmitted) {
  local_services::AppAccount app(*account_);
  local_services::AppComputer pc;
  pc.id = std::string(kDevice);
  pc.name = "Process Mac";
  pc.agent_token = std::string(kToken);
  app.add_computer(pc);
  viewer::account::Setup setup = viewer::account::default_setup();
  setup.service = account_->base_url();
  viewer::account::configure(setup);
  auto granted = viewer::account::grant(app.issue_token(), kDevice);
  viewer::account::configure(viewer::account::default_setup());
  ASSERT_TRUE(granted);
  auto g = viewer::grant::from_link(viewer::grant::to_link(*granted));
  ASSERT_TRUE(g) << g.error().to_string();
  auto key = base64_decode(g->key);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), signaling::kKeySize);
  signaling::Key session_key;
  std::copy(key->begin(), key->end(), session_key.begin());

  auto& host = start();
  ASSERT_TRUE(wait_joined()) << host.output();
  auto ch = join_channel();
  ASSERT_TRUE(ch);
  Runtime rt(2);
  RealViewer v(rt, ViewerSession(g->session, session_key, g->ticket));
  ASSERT_TRUE(v.connect(*ch)) << v.peer.states_text() << host.output();
  EXPECT_TRUE(v.channels_open()) << host.output();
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
}  // namespace qs::host::agent
