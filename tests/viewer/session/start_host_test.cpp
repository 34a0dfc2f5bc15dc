// `session::start` against `quillstone-host run` on loopback: a grant the
// development issuer admitted, the realtime stand-in carrying the sealed
// signalling, our own peer connection reaching the host's. The test plays
// the supervisor's least part (the answer and candidates both ways); the
// session's own tasks then talk to the host over their channels.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <filesystem>
#include <fstream>

#include "platform/fake/pasteboard.h"
#include "tests/host/agent/host_process.h"
#include "tests/viewer/session/host_grant.h"
#include "tests/viewer/session/loopback_settings.h"
#include "tests/viewer/session/task_support.h"
#include "viewer/session/start.h"

namespace qs::process_test {
namespace {

using viewer::session::Settings;
using viewer::session::Supervised;
using viewer::session::testing::RecordingSink;

// The peer connection's events: candidates go to the host once the
// signalling handle is known (kept until then), states and tracks are
// recorded.
struct Events final : peer::EventHandler {
  void on_ice_candidate(const peer::IceCandidateInit& c) override {
    std::lock_guard l(mu);
    if (out)
      send(c);
    else
      held.push_back(c);
  }
  void on_connection_state(peer::PeerConnectionState s) override {
    std::lock_guard l(mu);
    states.push_back(s);
  }
  void on_track(std::shared_ptr<peer::TrackRemote> t) override {
    std::lock_guard l(mu);
    tracks.push_back(t->kind());
  }
  void attach(UnboundedSender<SignalMessage> sender, std::string id) {
    std::lock_guard l(mu);
    out = std::move(sender);
    session_id = std::move(id);
    for (const auto& c : held) send(c);
    held.clear();
  }
  bool saw(peer::PeerConnectionState s) {
    std::lock_guard l(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  std::size_t track_count() {
    std::lock_guard l(mu);
    return tracks.size();
  }

  std::mutex mu;
  std::optional<UnboundedSender<SignalMessage>> out;
  std::string session_id;
  std::vector<peer::IceCandidateInit> held;
  std::vector<peer::PeerConnectionState> states;
  std::vector<peer::MediaKind> tracks;

 private:
  void send(const peer::IceCandidateInit& c) {
    protocol::IceCandidateInit init{c.candidate, c.sdp_mid, c.sdp_mline_index, c.username_fragment};
    out->send(SignalMessage(protocol::signal::Ice{"viewer", session_id, init}));
  }
};

// The host's answer and candidates applied, in order.
Task<void> apply_signals(Receiver<SignalMessage> incoming, std::shared_ptr<peer::PeerConnection> pc) {
  while (auto m = co_await incoming.recv()) {
    if (auto* a = std::get_if<protocol::signal::Answer>(&*m)) {
      peer::Description d{peer::SdpType::Answer, a->sdp};
      auto applying = pc->set_remote_description(std::move(d));
      (void)co_await std::move(applying);
    } else if (auto* ice = std::get_if<protocol::signal::Ice>(&*m)) {
      peer::IceCandidateInit c{ice->candidate.candidate, ice->candidate.sdp_mid, ice->candidate.sdp_m_line_index,
                               ice->candidate.username_fragment};
      auto adding = pc->add_ice_candidate(std::move(c));
      (void)co_await std::move(adding);
    }
  }
}

class StartAgainstHost : public AgentProcessTest {};

TEST_F(StartAgainstHost, ReachesAConnectedSession) {
  const std::string host_home = folder_ + "/host-home";
  std::filesystem::create_directories(host_home);
  auto& host = start({{"HOME", host_home}});
  ASSERT_TRUE(wait_joined()) << host.output();
  Runtime rt(2);

  ViewerSession v = viewer("viewer-start");
  viewer::Grant grant = admitted_grant(v, *realtime_);
  viewer::Options options = small_loopback_options();

  auto events = std::make_shared<Events>();
  std::mutex mu;
  std::optional<Supervised> supervised;
  Settings settings = viewer::session::testing::loopback_settings(rt.context());
  settings.events = events;
  settings.supervise = [&](Supervised s) {
    events->attach(s.signaling.outgoing, grant.session);
    asio::co_spawn(rt.executor(), apply_signals(std::move(s.signaling.incoming), s.pc), asio::detached);
    std::lock_guard l(mu);
    supervised.emplace(std::move(s));
  };
  auto sink = std::make_shared<RecordingSink>();

  auto started = rt.block_on(viewer::session::start(grant, options, sink, settings));
  ASSERT_TRUE(started) << started.error().to_string() << host.output();
  EXPECT_FALSE(started->options.non_mac_host);

  EXPECT_TRUE(eventually([&] { return events->saw(peer::PeerConnectionState::Connected); }))
      << host.output();
  // The host's video and audio reach the session's connection.
  EXPECT_TRUE(eventually([&] { return events->track_count() >= 2; })) << host.output();
  // The control task hears the host's stream configuration, the exchange
  // its capabilities.
  EXPECT_TRUE(eventually([&] {
    for (const auto& m : sink->control_messages())
      if (m.tag() == "stream-config") return true;
    return false;
  })) << host.output();
  EXPECT_TRUE(eventually([&] { return started->exchange->is_ready(); })) << host.output();
  // A file crosses the real "exchange" channel in protocol-2 frames.
  const std::string sent = folder_ + "/frames.bin";
  std::string content(100000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  { std::ofstream(sent, std::ios::binary) << content; }
  auto names = rt.block_on(started->exchange->upload_batch({sent}, nullptr, false));
  ASSERT_TRUE(names) << names.error().to_string() << host.output();
  ASSERT_EQ(names->size(), 1u);
  std::ifstream stored(host_home + "/Downloads/Quillstone/" + names->front(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), content);

  std::shared_ptr<peer::PeerConnection> pc;
  {
    std::lock_guard l(mu);
    ASSERT_TRUE(supervised);
    pc = supervised->pc;
  }
  started->exchange->shutdown();
  rt.block_on(pc->close());
}

}  // namespace
}  // namespace qs::process_test
