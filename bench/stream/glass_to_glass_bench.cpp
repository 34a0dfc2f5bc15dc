// Glass to glass at 1080p60 on one machine: the synthetic display's picture
// from rendering to the decoded picture whose time code is read back, one
// frame after the other, each stage timed per frame:
//
//   capture  render the synthetic picture (time code = the wall clock's ms)
//   encode   the host's software encoder (OpenH264, 8000 kbit/s, 60 fps)
//   send     the RTP packetizer, the session's interceptor chain (path and
//            video feedback, reports, NACK, transport-wide numbering,
//            FlexFEC at the starting 10 % share), serialising, SRTP
//            (AES-CM/HMAC-SHA1-80), a loopback UDP socket pair, then on the
//            receiving side SRTP unprotect, parsing and putting the frame's
//            packets back into its access unit
//   decode   libavcodec H.264, the picture to BGRA, reading the time code
//
// and the total of the four. The waits the host adds on purpose are left
// out: no pacing of a frame's bursts, no waiting for the next 60 Hz tick.
// The frames go back to back with the motion of 60 pictures a second.
// Two pictures: the plain synthetic one (small frames, a few packets each)
// and with its per-picture noise (`noise:1`, large frames of many packets
// and FlexFEC groups).
//
// Each figure is the median and p95 over the frames (the first, a keyframe
// while everything warms up, left out), in ms. Two ratios (ours ÷
// reference, per frame, measured right after the frame on the same work;
// 1.0 = the same, above 1 = ours costs more):
//   total_vs_codec  the total against a bare encode of the same picture by a
//                   second encoder of the same kind plus a bare libavcodec
//                   decode of its access unit (no conversion): what the
//                   capture, the transport and the picture conversion add
//                   to the codec work no pipeline can avoid;
//   send_vs_udp     the send stage against sending the same datagrams
//                   (the protected bytes) over a second loopback socket pair
//                   and receiving them: what packetizing, the chain, SRTP
//                   and reassembly add to the system calls.
// encode_vs_bare (the encode stage against the second encoder) should stay
// near 1: it shows how much load from elsewhere skewed the run.
// The check that the pictures are the ones sent: `codes_wrong` counts
// decoded pictures whose time code is not the one drawn, `frames_lost` the
// frames not put back together, `datagrams_lost` what either socket pair
// lost (all 0 expected); `g2g_code_ms` is the wall clock at the reading
// minus the code read. `frames_skipped` counts the pictures the encoder's
// rate control dropped (as it does in the host; left out of the figures).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/epoch_time.h"
#include "bench/support/rounds.h"
#include "host/capture/synthetic.h"
#include "host/encode/openh264_encoder.h"
#include "host/session/builder.h"
#include "host/stream/media_reports.h"
#include "host/session/shared.h"
#include "host/stream/video_packetizer.h"
#include "tests/host/encode/decode.h"
#include "tests/host/stream/video_receiver.h"
#include "transport/rtp/extensions.h"
#include "transport/srtp/session.h"

namespace qs {
namespace {

using bench::percentile;
using bench::seconds;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kFps = 60, kKbps = 8000;
constexpr std::uint32_t kVideoSsrc = 0x51A7E001, kRepairSsrc = 0x51A7E002;
constexpr std::uint8_t kVideoType = 102, kRepairType = 53, kTwccId = 3, kPlayoutDelayId = 5;
constexpr int kFrames = 240;  // 4 s of 60 Hz pictures

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "glass_to_glass_bench: %s\n", what);
  std::abort();
}

// A loopback UDP socket pair: `send` on one, `receive` on the other.
class UdpPair {
 public:
  UdpPair() {
    rx_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tx_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const int buffer = 8 << 20;  // a keyframe's worth, as far as the system allows
    ::setsockopt(rx_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    const timeval limit{1, 0};
    ::setsockopt(rx_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::bind(rx_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(rx_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::connect(tx_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      fail("no loopback socket pair");
  }
  ~UdpPair() {
    ::close(rx_);
    ::close(tx_);
  }
  UdpPair(const UdpPair&) = delete;

  void send(const std::vector<std::uint8_t>& d) {
    if (::send(tx_, d.data(), d.size(), 0) != static_cast<ssize_t>(d.size())) fail("send failed");
    ++sent_;
  }
  // The next datagram into `buf`, false when none: without waiting, or
  // waiting up to 1 s.
  bool receive(std::vector<std::uint8_t>& buf, bool wait) {
    buf.resize(2048);
    const ssize_t n = ::recv(rx_, buf.data(), buf.size(), wait ? 0 : MSG_DONTWAIT);
    if (n < 0) return false;
    buf.resize(static_cast<std::size_t>(n));
    ++received_;
    return true;
  }
  // Everything sent so far received, each handed to `f`; false when one
  // did not come within 1 s (counted as lost from then on).
  template <class F>
  bool drain(F&& f, bool wait) {
    std::vector<std::uint8_t> buf;
    while (received_ < sent_) {
      if (!receive(buf, wait)) {
        if (wait) {
          lost_ += sent_ - received_;
          received_ = sent_;
          return false;
        }
        return true;
      }
      f(buf);
    }
    return true;
  }
  std::uint64_t lost() const { return lost_; }

 private:
  int rx_ = -1, tx_ = -1;
  std::uint64_t sent_ = 0, received_ = 0, lost_ = 0;
};

rtp::StreamInfo video_stream() {
  rtp::StreamInfo s;
  s.ssrc = kVideoSsrc;
  s.payload_type = kVideoType;
  s.mime_type = "video/H264";
  s.clock_rate = 90000;
  s.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  s.header_extensions = {{std::string(rtp::uri::kTransportCc), kTwccId},
                         {std::string(rtp::uri::kPlayoutDelay), kPlayoutDelayId}};
  s.ssrc_fec = kRepairSsrc;
  s.payload_type_fec = kRepairType;
  return s;
}

std::uint32_t wall_ms24() {
  return static_cast<std::uint32_t>(epoch_ms(std::chrono::system_clock::now()) & 0xFFFFFF);
}

struct Stages {
  std::vector<double> capture, encode, send, decode, total;
  std::vector<double> total_vs_codec, send_vs_udp, encode_vs_bare, g2g_code;
  std::uint64_t codes_wrong = 0, frames_lost = 0, frames_skipped = 0, datagrams_lost = 0, datagrams = 0, bytes = 0;
};

void report(benchmark::State& state, const std::string& name, const std::vector<double>& v) {
  state.counters[name] = percentile(v, 0.5);
  state.counters[name + "_p95"] = percentile(v, 0.95);
}

// One run of `kFrames` frames through the pipeline and the references.
Stages run(bool noise) {
  const host::encode::EncoderSettings settings{kWidth, kHeight, kFps, kKbps};
  auto encoder = host::encode::open_software_encoder(settings);
  auto bare_encoder = host::encode::open_software_encoder(settings);
  if (!encoder || !bare_encoder) fail("the software encoder did not open");

  auto media = std::make_shared<host::session::MediaControls>();
  media->fec_share.store(host::stream::FecShare::kStart);
  const host::session::HostStageInputs inputs{kVideoSsrc, media, std::make_shared<cc::PathHandles>(), kKbps};
  auto chain = host::session::session_chain({}, inputs).build();
  chain->bind_local_stream(video_stream());
  host::stream::VideoRtpPacketizer packetizer({kVideoSsrc, kVideoType, std::nullopt, kPlayoutDelayId}, 1000, 0);
  const Bytes key(16, 7), salt(14, 9);
  auto protect = srtp::Session::create(srtp::Direction::outbound, srtp::Profile::aes128_cm_sha1_80, key, salt);
  auto unprotect = srtp::Session::create(srtp::Direction::inbound, srtp::Profile::aes128_cm_sha1_80, key, salt);
  if (!protect || !unprotect) fail("no SRTP sessions");
  UdpPair wire, plain;
  host::stream::test::RtpFrameAssembler assembler(false);
  test::Decoder decoder(false, false);
  test::Decoder bare_decoder(false, false);  // its pictures dropped unconverted

  // What arrives on the session's socket: media packets into the
  // assembler; repairs and reports are taken off the socket and dropped.
  const auto arrive = [&](std::vector<std::uint8_t>& d) {
    if (d.size() < 2 || (d[1] >= 192 && d[1] <= 223)) {
      (void)unprotect->unprotect_rtcp(d);
      return;
    }
    if (!unprotect->unprotect_rtp(d)) fail("SRTP did not unprotect a packet");
    auto p = rtp::Packet::parse(d);
    if (!p) fail("a packet did not parse");
    if (p->header.ssrc == kVideoSsrc) assembler.push(std::move(*p));
  };
  std::vector<std::vector<std::uint8_t>> sent;  // this frame's datagrams, protected
  const auto flush = [&] {
    while (auto m = chain->poll_write()) {
      std::vector<std::uint8_t> d;
      d.reserve(1500);
      if (auto* p = m->rtp()) {
        if (!p->serialize_into(d) || !protect->protect_rtp(d)) fail("a packet did not go out");
      } else if (auto* c = m->rtcp()) {
        auto bytes = rtp::rtcp::serialize(*c);
        if (!bytes) fail("a report did not serialise");
        d = std::move(*bytes);
        d.reserve(d.size() + srtp::max_overhead());
        if (!protect->protect_rtcp(d)) fail("a report did not go out");
      }
      wire.send(d);
      wire.drain(arrive, false);
      sent.push_back(std::move(d));
    }
  };

  Stages out;
  auto buffer = platform::PixelBuffer::create(kWidth, kHeight, platform::PixelFormat::bgra);
  std::vector<rtp::Packet> packets;
  for (int i = 0; i < kFrames; ++i) {
    // Reports and resends the chain times, outside the figures.
    const Instant now = real_clock().now();
    if (auto due = chain->poll_timeout(); due && *due <= now) (void)chain->handle_timeout(now);
    sent.clear();
    flush();
    wire.drain(arrive, true);

    std::uint32_t drawn = 0;
    host::capture::CapturedFrame frame;
    const double capture_s = seconds([&] {
      drawn = wall_ms24();
      buffer->lock(false);
      host::capture::render_synthetic({kWidth, kHeight, static_cast<float>(i) / kFps, static_cast<std::uint64_t>(i), noise,
                                 static_cast<std::uint64_t>(drawn)},
                                buffer->mutable_base_address(), buffer->bytes_per_row());
      buffer->unlock();
      frame = host::capture::CapturedFrame{host::capture::NativePixels(buffer), real_clock().now(),
                                     static_cast<std::uint64_t>(i + 1), kWidth, kHeight};
    });

    std::optional<host::encode::EncodedFrame> encoded, bare;
    const double encode_s = seconds([&] {
      auto r = (*encoder)->encode(frame, i == 0);
      if (!r) fail("the encoder failed");
      encoded = std::move(*r);
    });
    // The reference encoder takes every picture as well, keeping in step;
    // timed after the decode, so that the time code measures ours alone.
    const auto bare_encode = [&] {
      return seconds([&] {
        auto r = (*bare_encoder)->encode(frame, i == 0);
        if (!r) fail("the bare encoder failed");
        bare = std::move(*r);
      });
    };
    if (!encoded) {  // the rate control skipped the picture, as in the host
      bare_encode();
      ++out.frames_skipped;
      continue;
    }

    std::optional<std::vector<std::uint8_t>> au;
    sent.clear();
    const double send_s = seconds([&] {
      const host::stream::VideoFrame vf{encoded->data, false, encoded->keyframe, encoded->captured_at};
      if (!packetizer.packetize(vf, packets)) fail("the packetizer refused a frame");
      const std::uint32_t timestamp = packets.front().header.timestamp;
      for (auto& p : packets) {
        if (!chain->handle_write(rtp::Message{real_clock().now(), {}, std::move(p)})) fail("the chain refused");
        flush();
      }
      if (wire.drain(arrive, true)) au = assembler.take(timestamp);
    });
    if (!au) {
      bare_encode();
      ++out.frames_lost;
      continue;
    }

    std::optional<std::uint32_t> code;
    std::uint32_t read_at = 0;
    const double decode_s = seconds([&] {
      auto picture = decoder.decode(*au);
      if (picture)
        code = host::capture::read_time_code(picture->bgra.data(), static_cast<std::size_t>(picture->width) * 4,
                                       static_cast<std::uint32_t>(picture->width),
                                       static_cast<std::uint32_t>(picture->height));
      read_at = wall_ms24();
    });

    // The references on the same work, right after.
    const double bare_encode_s = bare_encode();
    const double bare_decode_s = bare ? seconds([&] { (void)bare_decoder.decode_only(bare->data); }) : 0;
    const double udp_s = seconds([&] {
      for (const auto& d : sent) plain.send(d);
      plain.drain([](auto&) {}, true);
    });

    if (!code || *code != drawn) ++out.codes_wrong;
    if (i == 0) continue;  // the keyframe while everything warms up
    const double total_s = capture_s + encode_s + send_s + decode_s;
    const auto ms = [](double s) { return s * 1000; };
    out.capture.push_back(ms(capture_s));
    out.encode.push_back(ms(encode_s));
    out.send.push_back(ms(send_s));
    out.decode.push_back(ms(decode_s));
    out.total.push_back(ms(total_s));
    out.send_vs_udp.push_back(send_s / udp_s);
    if (bare) {
      out.total_vs_codec.push_back(total_s / (bare_encode_s + bare_decode_s));
      out.encode_vs_bare.push_back(encode_s / bare_encode_s);
    }
    if (code) out.g2g_code.push_back(static_cast<double>((read_at - *code) & 0xFFFFFF));
    out.datagrams += sent.size();
    for (const auto& d : sent) out.bytes += d.size();
  }
  out.datagrams_lost = wire.lost() + plain.lost();
  return out;
}

void BM_GlassToGlass1080p60(benchmark::State& state) {
  Stages s;
  for (auto _ : state) s = run(state.range(0) != 0);
  state.SetLabel("OpenH264 -> RTP/FlexFEC/SRTP over loopback UDP -> libavcodec");
  report(state, "capture_ms", s.capture);
  report(state, "encode_ms", s.encode);
  report(state, "send_ms", s.send);
  report(state, "decode_ms", s.decode);
  report(state, "total_ms", s.total);
  report(state, "g2g_code_ms", s.g2g_code);
  report(state, "total_vs_codec", s.total_vs_codec);
  report(state, "send_vs_udp", s.send_vs_udp);
  report(state, "encode_vs_bare", s.encode_vs_bare);
  state.counters["frames"] = static_cast<double>(s.total.size());
  state.counters["datagrams_per_frame"] = s.total.empty() ? 0 : static_cast<double>(s.datagrams) / s.total.size();
  state.counters["kbytes_per_frame"] = s.total.empty() ? 0 : static_cast<double>(s.bytes) / 1000 / s.total.size();
  state.counters["codes_wrong"] = static_cast<double>(s.codes_wrong);
  state.counters["frames_lost"] = static_cast<double>(s.frames_lost);
  state.counters["frames_skipped"] = static_cast<double>(s.frames_skipped);
  state.counters["datagrams_lost"] = static_cast<double>(s.datagrams_lost);
}
BENCHMARK(BM_GlassToGlass1080p60)->ArgName("noise")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qs

BENCHMARK_MAIN();
