// The viewer's realtime signalling against `quillstone-host run` as a real
// process on the loopback stand-ins: the sealed hello and offer reach the
// agent, its sealed answer and candidates come back and the peer
// connection comes up; a second viewer gets busy. aiortc offering in the
// viewer's place opens the four data channels and hears `stream-config` and
// `monitors` on `control`.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "protocol/json/wire.h"
#include "tests/host/agent/host_process.h"
#include "tests/support/run_program.h"
#include "tests/support/udp_socket.h"
#include "tests/transport/datachannel/viewer_channels.h"
#include "transport/sdp/sdp.h"
#include "viewer/connect/signal.h"

namespace qs::viewer {
namespace {

using namespace process_test;

class ViewerSignalling : public process_test::AgentProcessTest {
 protected:
  // The grant the account service would give a viewer of this computer.
  Session session_for(const ViewerSession& v) {
    Grant g;
    g.device = std::string(kDevice);
    g.name = "Process Mac";
    g.session = v.session_id();
    g.channel = std::string(kChannel);
    g.ticket = v.ticket();
    g.key = base64_encode(v.session_key());
    g.realtime = {realtime_->base_url(), "anon"};
    auto security = ViewerSecurity::create(g);
    EXPECT_TRUE(security);
    return Session{std::move(g), std::make_shared<SharedSecurity>(std::move(*security))};
  }

  Signaling open(Runtime& rt, const ViewerSession& v) {
    auto s = rt.block_on(signal::open(session_for(v)));
    EXPECT_TRUE(s) << s.error().to_string();
    return std::move(*s);
  }

  // The next message from the host within the limit; a receive that is
  // still pending is taken up by the next call.
  struct Inbox {
    Runtime& rt;
    Signaling& s;
    std::optional<std::future<std::optional<SignalMessage>>> pending;

    std::optional<SignalMessage> next(std::chrono::milliseconds limit) {
      if (!pending) pending = asio::co_spawn(rt.executor(), s.incoming.recv(), asio::use_future);
      if (pending->wait_for(limit) != std::future_status::ready) return std::nullopt;
      auto m = pending->get();
      pending.reset();
      return m;
    }
  };
};

// What aiortc and the test tell each other (candidates go as IceCandidateInit).
struct AiortcNote {
  std::optional<std::string> offer;
  std::optional<std::string> answer;
  std::optional<std::string> open;
  std::optional<std::string> control;  // the type of a message on `control`
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    using N = AiortcNote;
    return record("AiortcNote", optional("offer", &N::offer), optional("answer", &N::answer),
                  optional("open", &N::open), optional("control", &N::control));
  }
};

protocol::ViewerCapabilities small_caps() {
  protocol::ViewerCapabilities caps;
  caps.max_fps = 30;
  caps.max_height = 360;
  caps.codecs = {"video/H264"};
  return caps;
}

TEST_F(ViewerSignalling, HelloAndOfferAreAnsweredAndASecondViewerIsBusy) {
  auto& host = start();
  ASSERT_TRUE(wait_joined()) << host.output();
  Runtime rt(2);
  const ViewerSession a = viewer("viewer-a");
  auto sig = open(rt, a);
  Inbox inbox{rt, sig, std::nullopt};

  peer::testing::Peer peer(rt, peer::testing::viewer_media(), peer::testing::standard_chain(),
                           peer::testing::loopback_config());
  ASSERT_TRUE(rt.block_on(peer.pc->add_transceiver(peer::MediaKind::Video)));
  ASSERT_TRUE(rt.block_on(peer.pc->add_transceiver(peer::MediaKind::Audio)));
  for (const auto& [label, reliability] : datachannel::testing::kViewerChannels)
    ASSERT_TRUE(rt.block_on(peer.pc->create_data_channel({label, "", reliability, std::nullopt})));
  auto offer = rt.block_on(peer.pc->create_offer());
  ASSERT_TRUE(offer);
  ASSERT_TRUE(rt.block_on(peer.pc->set_local_description(*offer)));

  ASSERT_TRUE(sig.outgoing.send(SignalMessage(protocol::signal::Hello{"viewer", a.session_id(), small_caps()})));
  ASSERT_TRUE(sig.outgoing.send(SignalMessage(protocol::signal::Offer{"viewer", a.session_id(), offer->sdp})));

  bool answered = false;
  std::size_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && !peer.wait_state(peer::PeerConnectionState::Connected, 0ms)) {
    std::vector<peer::IceCandidateInit> fresh;
    {
      std::lock_guard l(peer.mu);
      fresh.assign(peer.candidates.begin() + static_cast<std::ptrdiff_t>(sent), peer.candidates.end());
      sent = peer.candidates.size();
    }
    for (const auto& c : fresh) {
      protocol::IceCandidateInit init{c.candidate, c.sdp_mid, c.sdp_mline_index, c.username_fragment};
      ASSERT_TRUE(sig.outgoing.send(SignalMessage(protocol::signal::Ice{"viewer", a.session_id(), init})));
    }
    auto m = inbox.next(100ms);
    if (!m) continue;
    if (auto* ans = std::get_if<protocol::signal::Answer>(&*m)) {
      answered = true;
      ASSERT_TRUE(rt.block_on(peer.pc->set_remote_description({peer::SdpType::Answer, ans->sdp})));
    } else if (auto* ice = std::get_if<protocol::signal::Ice>(&*m)) {
      peer::IceCandidateInit c{ice->candidate.candidate, ice->candidate.sdp_mid, ice->candidate.sdp_m_line_index,
                               ice->candidate.username_fragment};
      (void)rt.block_on(peer.pc->add_ice_candidate(c));
    }
  }
  EXPECT_TRUE(answered) << host.output();
  ASSERT_TRUE(peer.wait_state(peer::PeerConnectionState::Connected, 0ms)) << peer.states_text() << host.output();
  EXPECT_TRUE(host.wait_output("peer connection connected")) << host.output();

  const ViewerSession b = viewer("viewer-b");
  auto second = open(rt, b);
  Inbox second_inbox{rt, second, std::nullopt};
  ASSERT_TRUE(second.outgoing.send(SignalMessage(protocol::signal::Hello{"viewer", b.session_id(), small_caps()})));
  std::optional<SignalMessage> busy;
  while (auto m = second_inbox.next(kEventuallyBound)) {
    if (std::holds_alternative<protocol::signal::Busy>(*m)) {
      busy = *m;
      break;
    }
  }
  ASSERT_TRUE(busy) << host.output();
  EXPECT_EQ(*busy, SignalMessage(protocol::signal::Busy{"host", "viewer-b", "Another viewer is connected to this computer."}));

  // The first viewer says bye; its loop ends after writing it.
  ASSERT_TRUE(sig.outgoing.send(SignalMessage(protocol::signal::Bye{"viewer", a.session_id()})));
  while (inbox.next(kEventuallyBound)) {
  }
  EXPECT_FALSE(sig.outgoing.send(SignalMessage(protocol::signal::Bye{"viewer", a.session_id()})));
  rt.block_on(peer.pc->close());
}

// aiortc (python3-aiortc, a second WebRTC stack) as the viewer: the test
// carries the sealed signalling, aiortc offers like the viewer. As the
// ICE-controlling offerer aiortc starts the SCTP association itself while the
// host, the DTLS client, starts its own: the four data channels must open
// all the same.
TEST_F(ViewerSignalling, AiortcOffererThatStartsTheAssociationOpensTheFourChannels) {
  ASSERT_EQ(run_program("/usr/bin/python3", {"-c", "import aiortc"}).status, 0)
      << "python3-aiortc is not installed (scripts/packages.txt)";
  auto& host = start();
  ASSERT_TRUE(wait_joined()) << host.output();
  Runtime rt(2);
  const ViewerSession v = viewer("viewer-aiortc");
  auto sig = open(rt, v);
  Inbox inbox{rt, sig, std::nullopt};

  test::UdpSocket notes;
  ASSERT_TRUE(notes.ok());
  std::vector<std::string> args{QS_AIORTC_VIEWER_SCRIPT, std::to_string(notes.local().port())};
  for (const auto& [label, reliability] : datachannel::testing::kViewerChannels) args.push_back(label);
  std::atomic<bool> finished = false;
  ProgramResult aiortc;
  std::thread child([&] {
    aiortc = run_program("/usr/bin/python3", args);
    finished = true;
  });
  auto tell = [&](const transport::SocketAddr& to, const auto& message) {
    std::string text;
    protocol::write_compact(text, message);
    notes.send(to, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  };

  const protocol::ViewerCapabilities caps = small_caps();
  std::optional<transport::SocketAddr> peer;
  std::set<std::string> open;
  std::set<std::string> control;
  std::optional<std::string> answer_sdp;
  eventually([&] {
    if (finished) return true;
    if (auto d = notes.receive(std::chrono::milliseconds(20))) {
      peer = d->first;
      auto note = protocol::read_text<AiortcNote>(std::string_view(reinterpret_cast<const char*>(d->second.data()),
                                                                   d->second.size()));
      EXPECT_TRUE(note);
      if (note && note->offer) {
        EXPECT_TRUE(sig.outgoing.send(SignalMessage(protocol::signal::Hello{"viewer", v.session_id(), caps})));
        EXPECT_TRUE(sig.outgoing.send(SignalMessage(protocol::signal::Offer{"viewer", v.session_id(), *note->offer})));
      }
      if (note && note->open) open.insert(*note->open);
      if (note && note->control) control.insert(*note->control);
    }
    if (peer) {
      auto m = inbox.next(std::chrono::milliseconds(0));
      if (!m) return false;
      if (auto* answer = std::get_if<protocol::signal::Answer>(&*m)) {
        answer_sdp = answer->sdp;
        tell(*peer, AiortcNote{{}, answer->sdp, {}, {}});
      }
      if (auto* ice = std::get_if<protocol::signal::Ice>(&*m)) tell(*peer, ice->candidate);
    }
    return false;
  });
  child.join();

  EXPECT_EQ(aiortc.status, 0) << aiortc.out << aiortc.err << host.output();
  // aiortc 1.4 offers the data section in the older form (a=sctpmap, the
  // SCTP port as the m= line's format): the host answers it in kind.
  ASSERT_TRUE(answer_sdp) << host.output();
  auto answered = sdp::parse(*answer_sdp);
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_TRUE(std::any_of(answered->media.begin(), answered->media.end(), [](const sdp::MediaSection& m) {
    return m.is_legacy_data_channels() && !m.is_rejected();
  })) << *answer_sdp;
  for (const auto& [label, reliability] : datachannel::testing::kViewerChannels) {
    EXPECT_TRUE(open.count(label)) << label << "\n" << aiortc.out << aiortc.err;
  }
  // The host's first words on `control` reach aiortc.
  EXPECT_TRUE(control.count("stream-config")) << aiortc.out;
  EXPECT_TRUE(control.count("monitors")) << aiortc.out;
  // The session ends with a bye; its loop ends after writing it.
  ASSERT_TRUE(sig.outgoing.send(SignalMessage(protocol::signal::Bye{"viewer", v.session_id()})));
  while (inbox.next(kEventuallyBound)) {
  }
}

}  // namespace
}  // namespace qs::viewer
