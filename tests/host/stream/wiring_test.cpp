// A session as the program wires it, in one process: our own viewer peer
// connection against the session built for it, with the session's channel
// tasks, its display jobs on the fake window server and the real input
// thread (recording injector, a controller socket that cannot be opened).
// The viewer's display requests reach the jobs and the session's teardown
// restores the display; the input thread's controller statuses reach the
// viewer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <map>

#include "host/display/helper.h"
#include "host/input/thread.h"
#include "host/session/builder.h"
#include "host/session/channel_tasks.h"
#include "host/session/display_jobs.h"
#include "host/audio/capture.h"
#include "host/capture/screen_capture.h"
#include "host/capture/synthetic.h"
#include "host/stream/media.h"
#include "tests/host/encode/decode.h"
#include "tests/host/stream/video_receiver.h"
#include "tests/support/log_capture.h"
#include "protocol/control.h"
#include "tests/host/display/window_server_fixture.h"
#include "tests/host/input/support.h"
#include "tests/host/session/channels_support.h"
#include "tests/support/eventually.h"
#include "tests/transport/datachannel/viewer_channels.h"
#include "tests/transport/peer/peers.h"

namespace qs::host::stream {
namespace {

using namespace std::chrono_literals;
using datachannel::DataChannel;
using datachannel::Message;
using protocol::ControlMessage;

constexpr const char* kNoPads = "controllers need the host started by the Quillstone app";

class WiredSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ws.ok()) GTEST_SKIP() << ws.why();
    ws.standard_layout();
    client = ws.client();
    ASSERT_TRUE(client);
    display::clear_virtual_display();

    config.io = &rt.context();
    config.stun_urls = {};
    config.bind_override = std::vector<transport::SocketAddr>{{transport::IpAddr::v4_loopback(), 0}};
    config.loopback_candidates = true;
    config.make_display = session::display_jobs_maker(
        [this] {
          display::DisplayServices s;
          s.config = client.get();
          s.launch.executable = QS_HOST_PROGRAM;
          s.launch.env = environment_with({{"QUILLSTONE_WINDOW_SERVER", ws.socket()}});
          return s;
        },
        false);

    auto services = input::testing::fake_services(injector, displays, real_clock());
    services.pad_connector = []() -> Result<gamepad::PadSocket> { return fail(kNoPads); };
    auto started = input::start_thread(std::move(services));
    ASSERT_TRUE(started) << started.error().to_string();
    input = std::move(*started);

    session::SessionHooks neighbours = session::default_hooks();
    neighbours.pad_support_job = [] { return false; };
    neighbours.monitor_list = [](std::optional<std::uint32_t>) { return session::testing::one_monitor(); };
    hooks.channels = session::channel_tasks(std::move(neighbours), real_clock());
  }
  void TearDown() override {
    if (viewer && viewer->pc) rt.block_on(viewer->pc->close());
    std::weak_ptr<session::SessionShared> shared;
    if (session) shared = session->shared();
    session.reset();
    // The session's tasks end on the runtime after the session object has
    // gone (their sleeps are cancelled as they unwind); the runtime must
    // outlive them, or a timer of theirs fires into a runtime that is gone.
    EXPECT_TRUE(::qs::test::eventually([&] { return shared.expired(); })) << "the session's tasks never ended";
    display::clear_virtual_display();
  }

  // The bound only ends a test that would hang: a wait that gives up leaves
  // its receive pending, and that would take the next message.
  template <class T>
  std::optional<T> within(Task<T> task, std::chrono::milliseconds limit = ::qs::test::kEventuallyBound) {
    auto f = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

  // Offer, answer, candidates both ways until the viewer is connected.
  void connect() {
    viewer.emplace(rt, peer::testing::viewer_media(), peer::testing::standard_chain(),
                   peer::testing::loopback_config());
    viewer->packet_sink = packet_sink;
    ASSERT_TRUE(rt.block_on(viewer->pc->add_transceiver(peer::MediaKind::Video)));
    ASSERT_TRUE(rt.block_on(viewer->pc->add_transceiver(peer::MediaKind::Audio)));
    for (const auto& [label, reliability] : datachannel::testing::kViewerChannels) {
      auto ch = rt.block_on(viewer->pc->create_data_channel({label, "", reliability, std::nullopt}));
      ASSERT_TRUE(ch) << ch.error().to_string();
      channels[label] = *ch;
    }
    auto offer = rt.block_on(viewer->pc->create_offer());
    ASSERT_TRUE(offer);
    ASSERT_TRUE(rt.block_on(viewer->pc->set_local_description(*offer)));

    auto [sig_tx, sig_rx] = qs::channel<protocol::SignalMessage>(64);
    auto [end_tx, end_rx] = qs::channel<std::string>(8);
    signals = std::move(sig_rx);
    ends = std::move(end_rx);
    session::BuildInputs in;
    in.caps.max_fps = 60;
    in.caps.max_height = 1440;
    in.caps.display = viewer_screen;
    in.session_id = "s-wired";
    in.limits = session::HostLimits{60, 2160, 8000, local::EncoderPreference::Auto, true};
    in.signals = std::move(sig_tx);
    in.session_end = std::move(end_tx);
    in.input = input;
    auto built = rt.block_on(session::build_viewer_session(config, std::move(in)));
    ASSERT_TRUE(built) << built.error().to_string();
    session = std::move(*built);
    ASSERT_TRUE(rt.block_on(session->set_remote_offer(offer->sdp)));
    auto answer = rt.block_on(session->create_answer());
    ASSERT_TRUE(answer);
    ASSERT_TRUE(rt.block_on(session->set_local_answer(*answer)));
    session->start_events(hooks);
    ASSERT_TRUE(rt.block_on(viewer->pc->set_remote_description({peer::SdpType::Answer, *answer})));

    std::size_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      std::vector<peer::IceCandidateInit> fresh;
      {
        std::lock_guard l(viewer->mu);
        fresh.assign(viewer->candidates.begin() + static_cast<std::ptrdiff_t>(sent), viewer->candidates.end());
        sent = viewer->candidates.size();
      }
      for (const auto& c : fresh)
        rt.block_on(session->add_remote_candidate({c.candidate, c.sdp_mid, c.sdp_mline_index, c.username_fragment}));
      while (auto m = signals.try_recv()) {
        if (auto* ice = std::get_if<protocol::signal::Ice>(&*m)) {
          const auto& c = ice->candidate;
          (void)rt.block_on(
              viewer->pc->add_ice_candidate({c.candidate, c.sdp_mid, c.sdp_m_line_index, c.username_fragment}));
        }
      }
      if (viewer->wait_state(peer::PeerConnectionState::Connected, 20ms)) return;
    }
    FAIL() << "the viewer never connected: " << viewer->states_text();
  }

  // The next control message on the viewer's `label` channel, as JSON text.
  std::string next_text(const std::string& label) {
    auto m = within(datachannel::testing::next_message(channels[label]));
    if (!m || !*m) return "(nothing)";
    return std::string((*m)->as_text());
  }
  // Skips messages of other types; the first of `type`.
  std::string next_of_type(const std::string& label, const std::string& type) {
    for (int i = 0; i < 10; ++i) {
      std::string text = next_text(label);
      if (text == "(nothing)" || text.find("\"type\":\"" + type + "\"") != std::string::npos) return text;
    }
    return "(nothing)";
  }
  void send(const std::string& label, const std::string& text) {
    auto sent = within(channels[label]->send(Message::text(text)));
    ASSERT_TRUE(sent && *sent);
  }

  ::qs::test::WindowServerProcess ws;
  std::shared_ptr<platform::fake::WindowServerClient> client;
  Runtime rt{2};
  session::BuilderConfig config;
  session::EventHooks hooks;
  std::shared_ptr<platform::fake::RecordingInjector> injector = std::make_shared<platform::fake::RecordingInjector>();
  std::shared_ptr<platform::fake::FakeDisplayServer> displays =
      std::make_shared<platform::fake::FakeDisplayServer>(platform::PixelSize{1920, 1080});
  std::optional<input::InputHandle> input;
  std::optional<peer::testing::Peer> viewer;
  std::function<void(const rtp::Packet&)> packet_sink;
  std::optional<protocol::ViewerDisplay> viewer_screen;
  std::map<std::string, std::shared_ptr<DataChannel>> channels;
  Receiver<protocol::SignalMessage> signals;
  Receiver<std::string> ends;
  std::unique_ptr<session::ViewerSession> session;
};

// `display-layout` switches the fake window server's display to the
// viewer's size and answers with it; when the viewer leaves, the session's
// teardown puts the mode back and refuses every later match.
TEST_F(WiredSession, DisplayRequestsReachTheJobsAndTheTeardownRestores) {
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_NE(next_of_type("control", "stream-config"), "(nothing)");
  EXPECT_NE(next_of_type("control", "monitors"), "(nothing)");

  send("control", R"({"type":"display-layout","requestId":7,"mode":"match","width":1280,"height":720})");
  EXPECT_NE(next_of_type("control", "monitors"), "(nothing)");
  EXPECT_EQ(next_of_type("control", "display-layout-result"),
            R"({"type":"display-layout-result","requestId":7,"width":1280,"height":720,"error":null})");
  EXPECT_EQ(ws.state()[1].mode, 2u);
  EXPECT_TRUE(session->shared()->media->restart_capture->take());

  auto shared = session->shared();
  rt.block_on(viewer->pc->close());
  ASSERT_TRUE(::qs::test::eventually([&] { return ws.state()[1].mode == 1u; }));
  auto end = within(ends.recv(), 30s);
  ASSERT_TRUE(end && *end) << "the session never ended";
  EXPECT_EQ(**end, "s-wired");
  rt.block_on(session->close());
  auto later = shared->display->apply_layout({protocol::DisplayLayoutMode::Match, 0, 1280, 720, 1440});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "The session has ended");
  EXPECT_EQ(ws.state()[1].mode, 1u);
}

// A controller state from the viewer goes through the input thread to the
// controller passthrough, whose status (no controller socket here) comes
// back through the input thread's broadcast as a `gamepad` message on
// `input`.
TEST_F(WiredSession, ControllerStatusesReachTheViewer) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(input->pad_status);
  ASSERT_NE(next_of_type("control", "stream-config"), "(nothing)");
  send("input", R"({"t":"gp","i":0,"b":[1],"a":[0,0,0,0]})");
  EXPECT_EQ(next_of_type("input", "gamepad"),
            std::string(R"({"type":"gamepad","slot":0,"state":"unavailable","reason":")") + kNoPads + "\"}");
}


// The media task as the agent wires it, with the synthetic picture behind
// the capture, the program's encoder choice and synthetic sound: the
// viewer's screen is matched once on the fake window server (not again at a
// pipeline restart), the viewer is told the stream size, and the RTP video
// it receives decodes (on the test's thread) to the synthetic picture with
// its time code; sound arrives on its own stream.
TEST_F(WiredSession, TheMediaTaskStreamsDecodableVideoAndMatchesTheScreenOnce) {
  ::qs::test::log_lines();
  stream::MediaServices media = stream::default_media_services();
  media.synthetic = false;
  media.software_encoder = false;
  media.keep_display_awake = nullptr;
  media.monitor_list = [](std::optional<std::uint32_t>) { return session::testing::one_monitor(); };
  media.list_displays = []() -> Result<std::vector<capture::DisplayEntry>> {
    return std::vector<capture::DisplayEntry>{{"Display 1", 1.0, 0, 1920, 1080, 0, 0, 1, true}};
  };
  media.start_capture = [](const capture::CaptureRequest& r) {
    capture::CaptureContext c;
    c.synthetic = true;
    return capture::start_screen_capture(c, r);
  };
  media.start_audio = [] {
    audio::AudioContext c;
    c.synthetic = true;
    return audio::start_capture(c);
  };
  hooks.media = stream::media_task(std::move(media));
  viewer_screen = protocol::ViewerDisplay{1280, 720, 1.0, 60};

  std::mutex mu;
  std::vector<rtp::Packet> video;
  packet_sink = [&](const rtp::Packet& p) {
    if (p.header.payload_type != 102) return;
    std::lock_guard lock(mu);
    video.push_back(p);
  };
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(next_of_type("control", "capture-status"), R"({"type":"capture-status","ready":false})");
  const std::string screen = next_of_type("control", "screen");
  EXPECT_NE(screen, "(nothing)");
  EXPECT_EQ(next_of_type("control", "capture-status"), R"({"type":"capture-status","ready":true})");

  // Decoding runs here, off the session's runtime.
  ::qs::test::Decoder decoder(false, false);
  ::qs::host::stream::test::RtpFrameAssembler assembler(false);
  std::set<std::uint32_t> timestamps;
  int decoded = 0, time_codes = 0;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  // A stream whose keyframe was lost (a loaded machine can drop packets
  // from a full socket buffer) decodes nothing until the next one: like a
  // browser's PLI, the test asks for one when pictures stop coming.
  auto progress_at = std::chrono::steady_clock::now();
  int progress = 0;
  while (decoded < 8 && std::chrono::steady_clock::now() < give_up) {
    if (decoded != progress) {
      progress = decoded;
      progress_at = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - progress_at > 2s) {
      session->shared()->media->keyframe_wanted->store(true);
      progress_at = std::chrono::steady_clock::now();
    }
    std::vector<rtp::Packet> fresh;
    {
      std::lock_guard lock(mu);
      fresh.swap(video);
    }
    for (auto& pkt : fresh) {
      timestamps.insert(pkt.header.timestamp);
      assembler.push(std::move(pkt));
    }
    for (auto it = timestamps.begin(); it != timestamps.end();) {
      auto au = assembler.take(*it);
      if (!au) {
        ++it;
        continue;
      }
      it = timestamps.erase(it);
      auto picture = decoder.decode(*au);
      if (!picture) continue;
      ++decoded;
      const auto w = static_cast<std::uint32_t>(picture->width), h = static_cast<std::uint32_t>(picture->height);
      if (capture::read_time_code(picture->bgra.data(), w * 4, w, h)) ++time_codes;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(decoded, 8);
  EXPECT_GE(time_codes, decoded - 1);  // a first picture may still be settling

  auto shared = session->shared();
  EXPECT_EQ(::qs::test::count_logged("desktop matched to the viewer's 1280x720 pt screen"), 1u);
  shared->media->restart_capture->notify();
  ASSERT_TRUE(::qs::test::eventually([&] { return ::qs::test::count_logged("streaming ") >= 2; }));
  EXPECT_EQ(::qs::test::count_logged("desktop matched to the viewer's"), 1u);
  // Sound: the viewer hears a second stream besides video and its repair.
  ASSERT_TRUE(::qs::test::eventually([&] {
    std::lock_guard l(viewer->mu);
    return viewer->received.size() >= 2;
  }));
}

}  // namespace
}  // namespace qs::host::stream
