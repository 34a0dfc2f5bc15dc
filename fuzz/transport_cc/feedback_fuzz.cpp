// Arbitrary RTCP from the viewer through the congestion-control stages (path
// feedback, then video feedback) while video goes out: no crash, no
// undefined behaviour, and what they publish stays in range (the path rate
// no limit or at most the session's rate, the payload ratio 0.7..1.0).
//
// Input: records of [step byte][length u16, big-endian][RTCP compound]. The
// step byte moves time on by its value in milliseconds; when odd, a packet
// already sent goes out again before the record is read.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "transport/cc/path_feedback.h"
#include "transport/cc/video_feedback.h"
#include "transport/rtp/extensions.h"

namespace {

using namespace qs;
constexpr std::uint32_t kVideo = 0x902f9e2e;
constexpr std::uint32_t kRate = 6000;

rtp::Message message(Instant now, rtp::MessageBody body) {
  rtp::Message m;
  m.now = now;
  m.body = std::move(body);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto path = std::make_shared<cc::PathHandles>();
  auto wanted = std::make_shared<std::atomic<bool>>(false);
  auto nacked = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::vector<std::unique_ptr<rtp::Interceptor>> stages;
  stages.push_back(std::make_unique<cc::PathFeedback>(path, kRate));
  stages.push_back(std::make_unique<cc::VideoFeedback>(kVideo, wanted, nacked));
  auto chain = rtp::build_chain(std::move(stages));
  rtp::StreamInfo info;
  info.ssrc = kVideo;
  info.header_extensions = {{std::string(rtp::uri::kTransportCc), 3}};
  chain->bind_local_stream(info);

  Instant now{std::chrono::hours(1)};
  std::uint16_t seq = 0;
  auto send = [&](std::uint16_t s) {
    rtp::Packet p;
    p.header.ssrc = kVideo;
    p.header.sequence_number = s;
    p.payload.assign(1000, 0);
    (void)chain->handle_write(message(now, std::move(p)));
    while (chain->poll_write()) {
    }
  };
  for (int i = 0; i < 64; ++i, now += std::chrono::milliseconds(1)) send(seq++);

  std::size_t i = 0;
  while (i + 3 <= size) {
    const std::uint8_t step = data[i];
    const std::size_t n = std::min<std::size_t>(std::size_t(data[i + 1]) << 8 | data[i + 2], size - i - 3);
    const std::span<const std::uint8_t> bytes(data + i + 3, n);
    i += 3 + n;
    now += std::chrono::milliseconds(step);
    send(step & 1 ? std::uint16_t(seq - 1 - step / 2) : seq++);
    if (auto compound = rtp::rtcp::parse(bytes)) {
      (void)chain->handle_read(message(now, std::move(*compound)));
      while (chain->poll_read()) {
      }
    }
    if (auto deadline = chain->poll_timeout(); deadline && *deadline <= now) (void)chain->handle_timeout(now);
    const std::uint32_t rate = path->path_rate_kbps.load();
    if (rate != cc::kNoCap && rate > kRate) std::abort();
    const std::uint32_t ratio = path->payload_ratio_permille.load();
    if (ratio < 700 || ratio > 1000) std::abort();
  }
  return 0;
}
