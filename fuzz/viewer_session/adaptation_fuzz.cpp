// The per-second quality adaptation over arbitrary figures: each step sets
// the shared quality state (host limits, source height, encode time,
// transport rate, frame rate, bandwidth cap, height, automatic resolution)
// and runs one second with arbitrary loss, round trip, bitrate and frame
// rate, unknown figures included. No undefined behaviour (the sanitizers
// watch); after every second the target is at most the ceiling and the
// ceiling within 500..100,000; at most one `quality` message a second.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "viewer/session/adaptation.h"
#include "viewer/session/state.h"

using namespace qs::viewer;

namespace {

class NullSink : public Sink {
 public:
  void frame(Frame) override {}
  void status(Status) override {}
};

// A figure: often one of the interesting edges, otherwise anything.
std::uint32_t figure(FuzzedDataProvider& in) {
  static constexpr std::uint32_t kEdges[] = {0, 1, 359, 360, 480, 500, 1080, 2160, 2161, 100000, 4294967294u,
                                             kUnknownCell};
  if (in.ConsumeBool()) return kEdges[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kEdges) - 1)];
  return in.ConsumeIntegral<std::uint32_t>();
}

std::optional<double> maybe_double(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return std::nullopt;
    case 1: return in.ConsumeProbability<double>();
    case 2: return in.ConsumeFloatingPointInRange<double>(0, 2000);
    default: return in.ConsumeFloatingPoint<double>();  // any double, NaN and infinities too
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Options options;
  options.max_bitrate_kbps = figure(in);
  const std::uint32_t height = figure(in);
  const std::uint32_t fps = figure(in);
  const std::uint32_t first = in.ConsumeBool() ? rate::bitrate_for_height(height, fps) : figure(in);
  auto shared = session::make_shared_state(options, {.height = height, .bitrate_kbps = first, .fps = fps},
                                           std::make_shared<NullSink>(), nullptr);
  auto adaptation = Adaptation::for_session(shared.controller, shared.cells, first);
  QualityShared& q = *shared.controller.quality;

  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0: q.host_max_kbps = figure(in); break;
      case 1: q.source_height = figure(in); break;
      case 2: q.host_encode_tenths = figure(in); break;
      case 3: q.host_transport_kbps = figure(in); break;
      case 4: q.fps = figure(in); break;
      case 5: q.bandwidth_cap = figure(in); break;
      case 6: q.height = figure(in); break;
      case 7: q.adaptive_resolution = in.ConsumeBool(); break;
      case 8: shared.controller.height->store(figure(in)); break;
      default: break;
    }
    const auto loss = maybe_double(in);
    const auto rtt = maybe_double(in);
    adaptation.second(loss, rtt, figure(in), figure(in));
    if (adaptation.target > adaptation.ceiling) std::abort();
    if (adaptation.ceiling < rate::kMinCeiling || adaptation.ceiling > rate::kMaxCeiling) std::abort();
    std::size_t sent = 0;
    while (auto m = shared.queues.control_queue.try_recv()) {
      const auto* quality = std::get_if<qs::protocol::control::Quality>(&*m);
      if (!quality || quality->max_bitrate_kbps != adaptation.target || quality->max_fps == 0) std::abort();
      ++sent;
    }
    if (sent > 1) std::abort();
    if (shared.controller.bitrate_kbps->load() != adaptation.target && sent == 1) std::abort();
  }
  return 0;
}
