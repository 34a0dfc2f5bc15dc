// Interop with headless Chromium (test-only peer), everything on 127.0.0.1:
// a page served by a small HTTP server of the test drives Chromium's
// RTCPeerConnection, with signalling over the same server (the page posts
// to /to-test/<topic> and polls /to-browser/<topic>).
//
// Chromium offers like the viewer (the four channels, receive-only video
// and audio) and our peer answers like the host: the DTLS handshake, the
// channels carrying messages both ways (motion-v1 unordered with 0
// retransmissions), OpenH264 frames and Opus audio decoded by Chromium, as
// its getStats reports. Then our peer offers and Chromium answers.
//
// Only candidates on 127.0.0.1 are passed between the two, and the page
// configures no ICE server. Skips when chromium is not installed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <opus/opus.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <filesystem>
#include <sstream>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/process.h"
#include "tests/support/chromium.h"
#include "tests/transport/datachannel/viewer_channels.h"
#include "tests/transport/peer/peers.h"
#include "tests/transport/rtp/openh264_source.h"
#include "transport/rtp/payload.h"
#include "transport/sdp/text.h"

namespace qs::peer {
namespace {

using namespace std::chrono_literals;
using datachannel::Message;
using testing::Peer;
using test::Chromium;
using test::kChromium;
using test::SignalServer;

bool loopback_candidate(const std::string& line) { return line.find(" 127.0.0.1 ") != std::string::npos; }

// Passes candidates both ways until `done`: the browser's loopback ones to
// our peer, ours to the browser.
class Trickle {
 public:
  Trickle(Runtime& rt, SignalServer& server, Peer& peer) : rt_(rt), server_(server), peer_(peer) {
    thread_ = std::thread([this] {
      size_t sent = 0;
      while (!stop_) {
        for (const auto& c : server_.take("candidate")) {
          if (!loopback_candidate(c)) continue;
          IceCandidateInit init{c, "0", 0, std::nullopt};
          (void)rt_.block_on(peer_.pc->add_ice_candidate(init));
        }
        std::vector<IceCandidateInit> ours;
        {
          std::lock_guard l(peer_.mu);
          ours = peer_.candidates;
        }
        for (; sent < ours.size(); ++sent) server_.to_browser("candidate", ours[sent].candidate);
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~Trickle() {
    stop_ = true;
    thread_.join();
  }

 private:
  Runtime& rt_;
  SignalServer& server_;
  Peer& peer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The negotiated payload type of the first codec of that MIME type.
uint8_t payload_type(const SenderParameters& p, std::string_view mime, uint8_t fallback) {
  for (const auto& c : p.codecs)
    if (ascii_iequal(c.mime_type, mime)) return c.payload_type;
  return fallback;
}

// Sends `seconds` of OpenH264 video (30 fps) and Opus audio (20 ms frames).
void send_media(RtpSender& video, RtpSender& audio, int seconds) {
  auto frames = rtp::test::encode_h264(320, 240, seconds * 30, 300000);
  rtp::Packetizer vp({1148, payload_type(video.parameters(), "video/H264", 102), video.track().ssrc, 90000, 0},
                     std::make_unique<rtp::H264Payloader>(), rtp::Sequencer::random());
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  ASSERT_EQ(err, OPUS_OK);
  rtp::Packetizer ap({1200, payload_type(audio.parameters(), "audio/opus", 111), audio.track().ssrc, 48000, 0},
                     std::make_unique<rtp::OpusPayloader>(), rtp::Sequencer::random());
  std::vector<opus_int16> pcm(960 * 2);
  unsigned char packet[1500];
  int sample = 0;
  for (size_t f = 0; f < frames.size(); ++f) {
    auto packets = vp.packetize(frames[f], 3000);
    ASSERT_TRUE(packets);
    for (auto& p : *packets) ASSERT_TRUE(video.write_rtp(std::move(p)));
    // A 440 Hz tone, 20 ms at a time: about 1.67 audio frames per video
    // frame, rounded by sending the audio that is due.
    while (sample < int((f + 1) * 1600)) {
      for (int i = 0; i < 960; ++i) {
        auto v = opus_int16(8000 * std::sin(2 * M_PI * 440 * (sample + i) / 48000.0));
        pcm[size_t(2 * i)] = pcm[size_t(2 * i + 1)] = v;
      }
      int n = opus_encode(enc, pcm.data(), 960, packet, sizeof packet);
      ASSERT_GT(n, 0);
      auto ap_packets = ap.packetize(std::span<const uint8_t>(packet, size_t(n)), 960);
      ASSERT_TRUE(ap_packets);
      for (auto& p : *ap_packets) ASSERT_TRUE(audio.write_rtp(std::move(p)));
      sample += 960;
    }
    std::this_thread::sleep_for(33ms);  // the frame rate of a live source
  }
  opus_encoder_destroy(enc);
}

// Video frames and audio samples Chromium reports decoded (the largest seen).
std::pair<uint64_t, uint64_t> decoded(SignalServer& server) {
  uint64_t frames = 0, samples = 0;
  for (const auto& report : server.take("stats")) {
    std::istringstream in(report);
    std::string kind;
    uint64_t f = 0, s = 0, p = 0;
    while (in >> kind >> f >> s >> p) {
      if (kind == "video") frames = std::max(frames, f);
      if (kind == "audio") samples = std::max(samples, s);
    }
  }
  return {frames, samples};
}

// Our peer as the host: the standard chain, a video and an audio track.
struct Host {
  Host(Runtime& rt, uint32_t video_ssrc, uint32_t audio_ssrc)
      : peer(rt, testing::host_media(), testing::standard_chain(), testing::loopback_config()) {
    if (!peer.pc) return;
    auto v = rt.block_on(peer.pc->add_track(testing::video_track(video_ssrc)));
    auto a = rt.block_on(peer.pc->add_track(testing::audio_track(audio_ssrc)));
    if (v && a) {
      video = *v;
      audio = *a;
    }
  }
  Peer peer;
  std::shared_ptr<RtpSender> video;
  std::shared_ptr<RtpSender> audio;
};

class ChromiumInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kChromium))
      GTEST_SKIP() << "chromium is not installed (the test-only section of scripts/packages.txt)";
  }

  // Waits until Chromium reports decoded video frames and audio samples.
  void expect_decoded(SignalServer& server, Chromium& chromium) {
    uint64_t frames = 0, samples = 0;
    for (int i = 0; i < 100 && (frames == 0 || samples == 0); ++i) {
      auto [f, s] = decoded(server);
      frames = std::max(frames, f);
      samples = std::max(samples, s);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(frames, 0u) << "Chromium decoded no video; its log:\n" << chromium.log();
    EXPECT_GT(samples, 0u) << "Chromium received no audio samples";
  }

  Runtime rt{2};
};

TEST_F(ChromiumInterop, ChromiumOffersLikeTheViewerWeAnswerLikeTheHost) {
  SignalServer server;
  ASSERT_NE(server.port(), 0);
  Host h(rt, 0x1000AAAA, 0x2000BBBB);
  ASSERT_TRUE(h.video && h.audio);
  Peer& host = h.peer;

  Chromium chromium(server.port(), "offer");
  ASSERT_TRUE(chromium.running());
  auto offer = server.wait_for("offer", 30s);
  ASSERT_TRUE(offer) << "no offer from Chromium; its log:\n" << chromium.log();
  auto applied = rt.block_on(host.pc->set_remote_description({SdpType::Offer, *offer}));
  ASSERT_TRUE(applied) << applied.error().to_string() << "\n" << *offer;
  auto answer = rt.block_on(host.pc->create_answer());
  ASSERT_TRUE(answer);
  ASSERT_TRUE(rt.block_on(host.pc->set_local_description(*answer)));
  server.to_browser("answer", answer->sdp);
  Trickle trickle(rt, server, host);

  ASSERT_TRUE(host.wait_state(PeerConnectionState::Connected, 20s))
      << host.states_text() << "\nChromium's log:\n" << chromium.log();
  ASSERT_TRUE(host.wait([&] { return host.channels.size() == 4; }, 10s));
  std::map<std::string, std::shared_ptr<datachannel::DataChannel>> channels;
  {
    std::lock_guard l(host.mu);
    for (const auto& ch : host.channels) channels[ch->label()] = ch;
  }
  for (const auto& [label, reliability] : datachannel::testing::kViewerChannels) {
    ASSERT_TRUE(channels.count(label)) << label;
    EXPECT_EQ(channels[label]->reliability(), reliability) << label;
  }
  // Chromium greets on each channel; our messages come back or are seen.
  EXPECT_EQ(rt.block_on(datachannel::testing::next_message(channels["input"])),
            Message::text("hello from chromium on input"));
  EXPECT_EQ(rt.block_on(datachannel::testing::next_message(channels["motion-v1"])),
            Message::text("hello from chromium on motion-v1"));
  ASSERT_TRUE(rt.block_on(channels["control"]->send(Message::text("ping"))));
  EXPECT_EQ(rt.block_on(datachannel::testing::next_message(channels["control"])),
            Message::text("hello from chromium on control"));
  EXPECT_EQ(rt.block_on(datachannel::testing::next_message(channels["control"])), Message::text("echo:ping"));
  ASSERT_TRUE(rt.block_on(channels["motion-v1"]->send(Message::text("{\"x\":1}"))));
  EXPECT_TRUE(server.wait(
      [](auto& inbox) {
        for (const auto& m : inbox["message"])
          if (m == "motion-v1:{\"x\":1}") return true;
        return false;
      },
      5s));

  send_media(*h.video, *h.audio, 3);
  expect_decoded(server, chromium);
  EXPECT_TRUE(server.take("error").empty());
}

TEST_F(ChromiumInterop, WeOfferChromiumAnswers) {
  SignalServer server;
  ASSERT_NE(server.port(), 0);
  Host h(rt, 0x3000CCCC, 0x4000DDDD);
  ASSERT_TRUE(h.video && h.audio);
  Peer& host = h.peer;
  auto control = rt.block_on(host.pc->create_data_channel({"control", "", {}, std::nullopt}));
  ASSERT_TRUE(control);
  auto offer = rt.block_on(host.pc->create_offer());
  ASSERT_TRUE(offer);
  ASSERT_TRUE(rt.block_on(host.pc->set_local_description(*offer)));

  Chromium chromium(server.port(), "answer");
  ASSERT_TRUE(chromium.running());
  server.to_browser("offer", offer->sdp);
  auto answer = server.wait_for("answer", 30s);
  ASSERT_TRUE(answer) << "no answer from Chromium; its log:\n" << chromium.log() << "\nerrors: "
                      << ::testing::PrintToString(server.take("error"));
  auto applied = rt.block_on(host.pc->set_remote_description({SdpType::Answer, *answer}));
  ASSERT_TRUE(applied) << applied.error().to_string() << "\n" << *answer;
  Trickle trickle(rt, server, host);

  ASSERT_TRUE(host.wait_state(PeerConnectionState::Connected, 20s))
      << host.states_text() << "\nChromium's log:\n" << chromium.log();
  EXPECT_EQ(rt.block_on(datachannel::testing::next_message(*control)), Message::text("hello from chromium on control"));
  ASSERT_TRUE(rt.block_on((*control)->send(Message::text("ping"))));
  EXPECT_EQ(rt.block_on(datachannel::testing::next_message(*control)), Message::text("echo:ping"));
  send_media(*h.video, *h.audio, 3);
  expect_decoded(server, chromium);
}

}  // namespace
}  // namespace qs::peer
