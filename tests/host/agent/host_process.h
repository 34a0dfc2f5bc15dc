// `quillstone-host run` as a real process for tests: the process with its
// piped standard input and output, a viewer made of the viewer simulator
// and our own peer connection, and a fixture that starts the loopback
// account service and realtime stand-ins and writes the agent's
// configuration.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "host/local/config.h"
#include "protocol/json/wire.h"
#include "tools/local-services/account_service.h"
#include "tools/local-services/realtime_service.h"
#include "tools/local-services/viewer_channel.h"
#include "tools/local-services/viewer_simulator.h"
#include "tests/support/temp_folder.h"
#include "tests/support/eventually.h"
#include "tests/transport/datachannel/viewer_channels.h"
#include "tests/transport/peer/peers.h"
#include "transport/signaling/ticket.h"

namespace qs::process_test {

using namespace std::chrono_literals;
using local_services::AccountService;
using local_services::RealtimeService;
using local_services::ScriptedReply;
using local_services::ViewerChannel;
using local_services::ViewerSession;
using protocol::SignalMessage;

inline constexpr std::string_view kToken = "agent-token-process";
inline constexpr std::string_view kDevice = "device-process";
inline constexpr std::string_view kChannel = "chan-process";
inline constexpr std::string_view kHeartbeat = "/api/agent/heartbeat";

using test::eventually;
using test::kEventuallyBound;

// One agent process: its configuration folder, standard input (a pipe we
// hold) and standard output (its log lines).
class HostProcess {
 public:
  // `more_fds`: further descriptors the process gets, as (its number, ours).
  // `prefix`: a program (with its arguments) that runs the host, as
  // `ip netns exec NAME` does.
  HostProcess(const std::string& folder, std::map<std::string, std::optional<std::string>> env,
              std::vector<std::pair<int, int>> more_fds = {}, std::vector<std::string> prefix = {}) {
    auto in = make_pipe();
    auto out = make_pipe();
    EXPECT_TRUE(in && out);
    env["QUILLSTONE_CONFIG_DIR"] = folder;
    env["QUILLSTONE_LOG"] = "info,quillstone_host::signaling=debug,quillstone_host::session=debug";
    env["QUILLSTONE_DISABLE_PORT_MAPPING"] = "1";
    // No reachability probe unless a test points it at its own stand-in.
    if (!env.count("QUILLSTONE_REACHABILITY_STUN")) env["QUILLSTONE_REACHABILITY_STUN"] = "";
    // Sessions gather on loopback only (on a port of the system's choice
    // unless a test names one), without STUN servers.
    env["QUILLSTONE_SESSION_STUN"] = "";
    if (!env.count("QUILLSTONE_SESSION_BIND")) env["QUILLSTONE_SESSION_BIND"] = "127.0.0.1:0";
    env["QUILLSTONE_SYNTHETIC"] = "1";
    // No X display unless a test gives one (its own Xvfb).
    if (!env.count("DISPLAY")) env["DISPLAY"] = std::nullopt;
    env["NO_COLOR"] = "1";
    SpawnOptions o;
    o.argv = std::move(prefix);
    o.argv.insert(o.argv.end(), {QS_HOST_PROGRAM, "run"});
    o.search_path = false;
    o.env = environment_with(env);
    o.fds = {{0, in->read.get()}, {1, out->write.get()}, {2, out->write.get()}};
    o.fds.insert(o.fds.end(), more_fds.begin(), more_fds.end());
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

// The hello of a viewer that shows at most 360 lines at 30 frames a second:
// a small picture keeps the decoders quick under the sanitizers.
inline SignalMessage small_hello(const ViewerSession& v) {
  protocol::ViewerCapabilities caps;
  caps.max_fps = 30;
  caps.max_height = 360;
  caps.codecs = {"video/H264"};
  return SignalMessage(protocol::signal::Hello{"viewer", v.session_id(), caps});
}

// A viewer made of the viewer simulator (signalling) and our own peer
// connection (media): receive-only video and audio and the four channels.
// `chain` is its interceptor chain (the standard stages unless a test adds
// its own).
struct RealViewer {
  RealViewer(Runtime& rt, ViewerSession signal, rtp::Registry chain = peer::testing::standard_chain())
      : rt(rt),
        peer(rt, peer::testing::viewer_media(), std::move(chain), peer::testing::loopback_config()),
        v(std::move(signal)) {
    EXPECT_TRUE(rt.block_on(peer.pc->add_transceiver(peer::MediaKind::Video)));
    EXPECT_TRUE(rt.block_on(peer.pc->add_transceiver(peer::MediaKind::Audio)));
    for (const auto& [label, reliability] : datachannel::testing::kViewerChannels) {
      auto ch = rt.block_on(peer.pc->create_data_channel({label, "", reliability, std::nullopt}));
      EXPECT_TRUE(ch) << ch.error().to_string();
      if (ch) channels.push_back(*ch);
    }
  }

  // Hello (the simulator's unless given) and offer, then candidates both
  // ways until the connection is up. The answer's text is kept, and the
  // host's candidates as they came (`host_route`, when set, changes each
  // before our ICE agent gets it).
  bool connect(ViewerChannel& ch, std::chrono::milliseconds limit = 20s,
               std::optional<SignalMessage> hello = std::nullopt) {
    auto offer = rt.block_on(peer.pc->create_offer());
    if (!offer || !rt.block_on(peer.pc->set_local_description(*offer))) return false;
    if (!ch.send(v.seal(hello ? *hello : v.hello())) || !ch.send(v.seal(v.offer(offer->sdp)))) return false;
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
        peer::IceCandidateInit c{host_route ? host_route(ice->candidate.candidate) : ice->candidate.candidate,
                                 ice->candidate.sdp_mid, ice->candidate.sdp_m_line_index,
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
  std::function<std::string(const std::string&)> host_route;
};

class AgentProcessTest : public ::testing::Test {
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
    host::local::Config c = host::local::Config::defaults();
    c.api_base = account_->base_url();
    c.pairing = host::local::Pairing{std::string(kDevice), "Process Mac", std::string(kToken), std::string(kChannel),
                             host::local::RealtimeConfig{realtime_->base_url(), "anon"}};
    write_config(c);
  }
  void TearDown() override {
    host_.reset();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  void write_config(const host::local::Config& c) {
    std::ofstream(folder_ + "/config.json") << host::local::config::to_text(c);
    ::chmod((folder_ + "/config.json").c_str(), 0600);
  }
  using Env = std::map<std::string, std::optional<std::string>>;
  HostProcess& start(Env env = {}, std::vector<std::pair<int, int>> more_fds = {}) {
    if (!env.count("QUILLSTONE_SUPERVISED")) env["QUILLSTONE_SUPERVISED"] = std::nullopt;
    env["QUILLSTONE_REPLACING"] = std::nullopt;
    env["XPC_SERVICE_NAME"] = std::nullopt;
    host_ = std::make_unique<HostProcess>(folder_, std::move(env), std::move(more_fds), host_prefix_);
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
  // What the host is started under (none: started directly).
  std::vector<std::string> host_prefix_;
};

}  // namespace qs::process_test
