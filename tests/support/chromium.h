// Headless Chromium as a WebRTC peer for tests, everything on 127.0.0.1: a
// page served by a small HTTP server of the test drives Chromium's
// RTCPeerConnection, with signalling over the same server (the page posts
// to /to-test/<topic> and polls /to-browser/<topic>). The page configures no
// ICE server; tests pass only loopback candidates. Chromium is a test-only
// peer: tests skip when it is not installed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "tests/support/temp_folder.h"

namespace qs::test {

inline constexpr const char* kChromium = "/usr/bin/chromium";

// The page: the viewer's side when `mode` is "offer" (receive-only video and
// audio, the viewer's four channels; it greets on each channel once open and
// posts what arrives), an answering peer when it is "answer", an answering
// host when it is "host" (the synthetic display's picture, carrying the
// 24-bit time code, drawn on a canvas of w x h at fps pictures a second
// (the address's parameters; 640 x 360 at 30 without them), H.264
// preferred, and an oscillator's tone on the offered transceivers; the
// offerer's channels are reported, on `open`, and only the control
// channel is written to: a pong for each ping, as a host answers; its
// sender statistics go to `sendstats` as JSON). It posts its
// candidates, connection states and decode statistics; and on `video` one
// line per report, "<codec> <frames decoded> <time code> <delay>": the
// inbound video's codec (its MIME type), the time code the page reads off the
// picture it shows (drawn into a canvas), and that picture's glass-to-glass
// delay in ms: the page's clock (Date.now(), low 24 bits) at the reading
// minus the code, modulo 2^24; both -1 when there is no code to read.
// Mode "send" answers as "answer" does and sends the pictures of an animated
// 640 x 360 canvas (30 per second) on the offer's video.
inline constexpr const char* kPeerPage = R"html(<!doctype html>
<html><body><video id="v" autoplay muted playsinline></video><audio id="a" autoplay></audio>
<script>
const post = (topic, body) => fetch('/to-test/' + topic, {method: 'POST', body: body});
const poll = async (topic) => (await fetch('/to-browser/' + topic)).json();
const sleep = (ms) => new Promise(r => setTimeout(r, ms));
// The synthetic display's time code: bars along the top edge, white, black,
// then 24 bits of milliseconds (most significant first), each read as bright
// or dark at the centre of its bar.
const canvas = document.createElement('canvas');
function timeCode(v) {
  const w = v.videoWidth, h = v.videoHeight;
  if (w <= 3 || h === 0) return -1;
  const scaled = Math.floor(w * 24 / 1920);
  const bw = scaled < 5 ? 4 : scaled;
  const bh = Math.min(bw, h);
  const count = Math.min(Math.max(Math.floor(w / bw), 1), 26);
  if (count < 2) return -1;
  if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
  const g = canvas.getContext('2d', {willReadFrequently: true});
  g.drawImage(v, 0, 0, w, h);
  const row = g.getImageData(0, Math.floor(bh / 2), w, 1).data;
  const bright = (i) => {
    const x = 4 * Math.min(i * bw + Math.floor(bw / 2), w - 1);
    return row[x] + row[x + 1] + row[x + 2] >= 3 * 128;
  };
  if (!bright(0) || bright(1)) return -1;
  let ms = 0;
  for (let i = 2; i < count; i++) if (bright(i)) ms |= 1 << (25 - i);
  return ms;
}
// The code read off the shown picture and its delay, as "<code> <delay>".
function timeCodeAndDelay(v) {
  const code = timeCode(v);
  if (code < 0) return '-1 -1';
  const now = Date.now() % 16777216;
  return code + ' ' + ((now - code + 16777216) % 16777216);
}
// The synthetic display's picture at w x h: red by column, green and blue
// by row (soft gradients that drift with t, in seconds), a light square
// moving over them and the time code along the top (the wall clock's
// milliseconds, low 24 bits). The gradients are drawn as one row and one
// column, stretched over the canvas and added.
function syntheticPicture(w, h) {
  const c = document.createElement('canvas');
  c.width = w; c.height = h;
  const g = c.getContext('2d', {alpha: false});
  g.imageSmoothingEnabled = false;
  const rows = document.createElement('canvas');
  rows.width = 1; rows.height = h;
  const cols = document.createElement('canvas');
  cols.width = w; cols.height = 1;
  const rowsG = rows.getContext('2d'), colsG = cols.getContext('2d');
  const rowsData = rowsG.createImageData(1, h), colsData = colsG.createImageData(w, 1);
  const channel = (v) => (v > 0 ? (v >= 255 ? 255 : Math.floor(v)) : 0);
  const scaled = Math.floor(w * 24 / 1920);
  const bw = scaled < 5 ? 4 : scaled, bh = Math.min(bw, h);
  const count = Math.min(Math.max(Math.floor(w / bw), 1), 26);
  const side = Math.floor(h / 6) < 9 ? 8 : Math.floor(h / 6);
  const draw = (t) => {
    const code = Date.now() % 16777216;
    for (let y = 0; y < h; y++) {
      const fy = y / h;
      rowsData.data[4 * y + 1] = channel(fy * 40 + 30);
      rowsData.data[4 * y + 2] = channel(Math.abs(Math.cos(2 * fy - 0.5 * t)) * 90 + 80);
      rowsData.data[4 * y + 3] = 255;
    }
    for (let x = 0; x < w; x++) {
      colsData.data[4 * x] = channel(Math.abs(Math.sin(3 * x / w + 0.7 * t)) * 60 + 40);
      colsData.data[4 * x + 3] = 255;
    }
    rowsG.putImageData(rowsData, 0, 0);
    colsG.putImageData(colsData, 0, 0);
    g.globalCompositeOperation = 'copy';
    g.drawImage(rows, 0, 0, w, h);
    g.globalCompositeOperation = 'lighter';
    g.drawImage(cols, 0, 0, w, h);
    g.globalCompositeOperation = 'source-over';
    g.fillStyle = 'rgb(240,245,250)';
    g.fillRect(Math.trunc((Math.sin(1.3 * t) * 0.45 + 0.5) * (w - side)),
               Math.trunc((Math.cos(0.9 * t) * 0.45 + 0.5) * (h - side)), side, side);
    if (w <= 3) return;
    for (let i = 0; i < count; i++) {
      const on = i === 0 || (i >= 2 && ((code >> (25 - i)) & 1));
      g.fillStyle = on ? '#ffffff' : '#000000';
      g.fillRect(i * bw, 0, Math.min(bw, w - i * bw), bh);
    }
  };
  return {canvas: c, draw: draw};
}
function sendCanvas(pc) {
  const c = document.createElement('canvas');
  c.width = 640;
  c.height = 360;
  const g = c.getContext('2d');
  let n = 0;
  setInterval(() => {
    n++;
    g.fillStyle = 'hsl(' + (n * 7 % 360) + ',70%,45%)';
    g.fillRect(0, 0, 640, 360);
    g.fillStyle = '#fff';
    g.fillRect(n * 9 % 600, 120, 40, 40);
    g.font = '64px sans-serif';
    g.fillText(String(n), 24, 320);
  }, 33);
  const stream = c.captureStream(30);
  pc.addTrack(stream.getVideoTracks()[0], stream);
}
function serve(c) {
  if (new URLSearchParams(location.search).get('mode') === 'host') {
    const opened = () => post('open', c.label);
    if (c.readyState === 'open') opened(); else c.onopen = opened;
    // As a host does: a ping on the control channel gets its pong, so the
    // viewer knows the round trip (its repair waits follow it).
    if (c.label === 'control') {
      c.onmessage = (m) => {
        let v = null;
        try { v = JSON.parse(m.data); } catch (e) { return; }
        if (v && v.type === 'ping') c.send(JSON.stringify({type: 'pong', sentAt: v.sentAt}));
      };
    }
    return;
  }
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
    let hostTracks = null;
    if (mode === 'host') {
      const q = new URLSearchParams(location.search);
      const w = Number(q.get('w')) || 640, h = Number(q.get('h')) || 360, fps = Number(q.get('fps')) || 30;
      const picture = syntheticPicture(w, h);
      const began = performance.now();
      let video;
      if (typeof MediaStreamTrackGenerator === 'function' && typeof VideoFrame === 'function') {
        // Each picture is handed to the track as it is drawn, at the rate
        // asked (the time code is the moment it was captured, as on the
        // synthetic display).
        const generator = new MediaStreamTrackGenerator({kind: 'video'});
        const writer = generator.writable.getWriter();
        let n = 0;
        const tick = () => {
          const at = performance.now() - began;
          picture.draw(at / 1000);
          writer.write(new VideoFrame(picture.canvas, {timestamp: Math.round(at * 1000)})).catch(() => {});
          n++;
          setTimeout(tick, Math.max(0, began + n * 1000 / fps - performance.now()));
        };
        tick();
        video = generator;
      } else {
        picture.draw(0);
        setInterval(() => picture.draw((performance.now() - began) / 1000), 1000 / fps / 2);
        video = picture.canvas.captureStream(fps).getVideoTracks()[0];
      }
      const ac = new AudioContext();
      const osc = ac.createOscillator();
      const dest = ac.createMediaStreamDestination();
      osc.connect(dest);
      osc.start();
      hostTracks = {video: video, audio: dest.stream.getAudioTracks()[0]};
    }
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
          if (hostTracks) {
            for (const t of pc.getTransceivers()) {
              const kind = t.receiver.track.kind;
              if (!hostTracks[kind]) continue;
              await t.sender.replaceTrack(hostTracks[kind]);
              t.direction = 'sendonly';
              if (kind === 'video' && t.setCodecPreferences) {
                const codecs = RTCRtpReceiver.getCapabilities('video').codecs;
                const h264 = codecs.filter(x => x.mimeType === 'video/H264');
                if (h264.length) t.setCodecPreferences(h264.concat(codecs.filter(x => x.mimeType !== 'video/H264')));
              }
            }
          }
          if (mode !== 'offer') {
            if (mode === 'send') sendCanvas(pc);
            await pc.setLocalDescription(await pc.createAnswer());
            post('answer', pc.localDescription.sdp);
          }
        }
      } else {
        for (const c of await poll('candidate')) await pc.addIceCandidate({candidate: c, sdpMid: '0', sdpMLineIndex: 0});
        if (i % 10 === 0) {
          const lines = [];
          const report = await pc.getStats();
          report.forEach((s) => {
            if (s.type !== 'inbound-rtp') return;
            lines.push(s.kind + ' ' + (s.framesDecoded || 0) + ' ' + (s.totalSamplesReceived || 0) + ' ' + (s.packetsReceived || 0));
            if (s.kind === 'video') {
              const codec = s.codecId && report.get(s.codecId);
              post('video', (codec ? codec.mimeType : 'none') + ' ' + (s.framesDecoded || 0) + ' ' +
                                timeCodeAndDelay(document.getElementById('v')));
            }
          });
          post('stats', lines.join('\n'));
          if (hostTracks) {
            const out = {};
            report.forEach((s) => {
              if (s.type === 'outbound-rtp')
                out[s.kind] = {packetsSent: s.packetsSent || 0, nackCount: s.nackCount || 0, pliCount: s.pliCount || 0,
                               codec: (s.codecId && report.get(s.codecId)) ? report.get(s.codecId).mimeType : 'none'};
              if (s.type === 'candidate-pair' && s.nominated && s.availableOutgoingBitrate !== undefined)
                out.availableOutgoingBitrate = s.availableOutgoingBitrate;
            });
            post('sendstats', JSON.stringify(out));
          }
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
      reply = kPeerPage;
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

// Headless Chromium on the page, with its own profile folder; `flags` go
// on its command line before the page's address (field trials, say).
class Chromium {
 public:
  // `query` goes after the mode in the page's address ("&w=1280&h=720").
  Chromium(uint16_t port, const std::string& mode, const std::vector<std::string>& flags = {},
           const std::string& query = "") {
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
              "--disable-dev-shm-usage"};
    o.argv.insert(o.argv.end(), flags.begin(), flags.end());
    o.argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/?mode=" + mode + query);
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

}  // namespace qs::test
