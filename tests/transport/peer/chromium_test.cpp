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

#include "base/process.h"
#include "tests/host/cli/temp_folder.h"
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

constexpr const char* kChromium = "/usr/bin/chromium";

// The page: the viewer's side when `mode` is "offer", an answering peer
// when it is "answer".
constexpr const char* kPage = R"html(<!doctype html>
<html><body><video id="v" autoplay muted playsinline></video><audio id="a" autoplay></audio>
<script>
const post = (topic, body) => fetch('/to-test/' + topic, {method: 'POST', body: body});
const poll = async (topic) => (await fetch('/to-browser/' + topic)).json();
const sleep = (ms) => new Promise(r => setTimeout(r, ms));
function serve(c) {
  const greet = () => c.send('hello from chromium on ' + c.label);
  if (c.readyState === 'open') greet(); else c.onopen = greet;
  c.onmessage = (m) => {
    post('message', c.label + ':' + m.data);
    if (c.label === 'control') c.send('echo:' + m.data);
  };
}
(async () => {
  try {
    const mode = new URLSearchParams(location.search).get('mode');
    const pc = new RTCPeerConnection();
    pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) post('candidate', e.candidate.candidate); };
    pc.onconnectionstatechange = () => post('state', pc.connectionState);
    pc.ontrack = (e) => {
      const el = document.getElementById(e.track.kind === 'video' ? 'v' : 'a');
      el.srcObject = new MediaStream([e.track]);
      el.play().catch(() => {});
    };
    pc.ondatachannel = (e) => serve(e.channel);
    let remoteSet = false;
    if (mode === 'offer') {
      pc.addTransceiver('video', {direction: 'recvonly'});
      pc.addTransceiver('audio', {direction: 'recvonly'});
      serve(pc.createDataChannel('exchange'));
      serve(pc.createDataChannel('motion-v1', {ordered: false, maxRetransmits: 0}));
      serve(pc.createDataChannel('input'));
      serve(pc.createDataChannel('control'));
      await pc.setLocalDescription(await pc.createOffer());
      post('offer', pc.localDescription.sdp);
    }
    for (let i = 0; i < 1200; i++) {
      if (!remoteSet) {
        const got = await poll(mode === 'offer' ? 'answer' : 'offer');
        if (got.length) {
          await pc.setRemoteDescription({type: mode === 'offer' ? 'answer' : 'offer', sdp: got[0]});
          remoteSet = true;
          if (mode !== 'offer') {
            await pc.setLocalDescription(await pc.createAnswer());
            post('answer', pc.localDescription.sdp);
          }
        }
      } else {
        for (const c of await poll('candidate')) await pc.addIceCandidate({candidate: c, sdpMid: '0', sdpMLineIndex: 0});
        if (i % 10 === 0) {
          const lines = [];
          (await pc.getStats()).forEach((s) => {
            if (s.type === 'inbound-rtp')
              lines.push(s.kind + ' ' + (s.framesDecoded || 0) + ' ' + (s.totalSamplesReceived || 0) + ' ' + (s.packetsReceived || 0));
          });
          post('stats', lines.join('\n'));
        }
      }
      await sleep(50);
    }
  } catch (e) {
    post('error', String(e));
  }
})();
</script></body></html>)html";

// A one-connection-at-a-time HTTP server on 127.0.0.1 for the page and the
// signalling: GET / the page, POST /to-test/<topic> queues the body for the
// test, GET /to-browser/<topic> hands the browser (as a JSON array of
// texts) what the test queued.
class SignalServer {
 public:
  SignalServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SignalServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }

  void to_browser(const std::string& topic, std::string body) {
    std::lock_guard l(mu_);
    outbox_[topic].push_back(std::move(body));
  }
  // Every body the browser posted on `topic` so far (taken).
  std::vector<std::string> take(const std::string& topic) {
    std::lock_guard l(mu_);
    std::vector<std::string> out(inbox_[topic].begin(), inbox_[topic].end());
    inbox_[topic].clear();
    return out;
  }
  // Waits for the first body on `topic`.
  std::optional<std::string> wait_for(const std::string& topic, std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return !inbox_[topic].empty(); })) return std::nullopt;
    std::string body = inbox_[topic].front();
    inbox_[topic].pop_front();
    return body;
  }
  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return pred(inbox_); });
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string req;
    char buf[8192];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, size_t(n));
      head_end = req.find("\r\n\r\n");
      if (req.size() > (1 << 20)) return;
    }
    size_t length = 0;
    std::string lower;
    for (char ch : req.substr(0, head_end)) lower += char(std::tolower(static_cast<unsigned char>(ch)));
    if (auto p = lower.find("content-length:"); p != std::string::npos) length = std::stoul(lower.substr(p + 15));
    while (req.size() < head_end + 4 + length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, size_t(n));
    }
    std::string body = req.substr(head_end + 4, length);
    std::string line = req.substr(0, req.find("\r\n"));
    std::string method = line.substr(0, line.find(' '));
    std::string path = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    std::string reply = "";
    std::string type = "text/plain";
    if (method == "GET" && (path == "/" || path.rfind("/?", 0) == 0)) {
      reply = kPage;
      type = "text/html";
    } else if (method == "POST" && path.rfind("/to-test/", 0) == 0) {
      {
        std::lock_guard l(mu_);
        inbox_[path.substr(9)].push_back(body);
      }
      cv_.notify_all();
    } else if (method == "GET" && path.rfind("/to-browser/", 0) == 0) {
      nlohmann::json list = nlohmann::json::array();
      std::lock_guard l(mu_);
      for (auto& m : outbox_[path.substr(12)]) list.push_back(m);
      outbox_[path.substr(12)].clear();
      reply = list.dump();
      type = "application/json";
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                       std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n";
    std::string out = head + reply;
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += size_t(n);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<std::string>> inbox_;
  std::map<std::string, std::deque<std::string>> outbox_;
};

// Headless Chromium on the page, with its own profile folder.
class Chromium {
 public:
  Chromium(uint16_t port, const std::string& mode) {
    std::string log = profile_.path("chromium.log");
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    SpawnOptions o;
    o.argv = {kChromium,
              "--headless",
              "--no-sandbox",
              "--disable-gpu",
              "--disable-background-networking",
              "--disable-component-update",
              "--disable-sync",
              "--no-first-run",
              "--user-data-dir=" + profile_.path("profile"),
              "--allow-loopback-in-peer-connection",
              "--disable-features=WebRtcHideLocalIpsWithMdns",
              "--autoplay-policy=no-user-gesture-required",
              "--disable-dev-shm-usage",
              "http://127.0.0.1:" + std::to_string(port) + "/?mode=" + mode};
    o.search_path = false;
    if (out >= 0) o.fds = {{1, out}, {2, out}};
    auto child = spawn(o);
    if (out >= 0) ::close(out);
    if (child) child_ = std::move(*child);
  }
  ~Chromium() {
    if (child_.pid() > 0 && !child_.reaped()) {
      (void)child_.signal(SIGTERM);
      (void)child_.wait();
    }
  }
  bool running() const { return child_.pid() > 0; }
  std::string log() { return read_file(profile_.path("chromium.log")); }

 private:
  TempFolder profile_;
  Child child_;
};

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
    if (sdp::iequals(c.mime_type, mime)) return c.payload_type;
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
