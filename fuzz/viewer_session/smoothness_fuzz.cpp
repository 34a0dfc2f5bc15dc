// Smoothness statistics over arbitrary times and timestamps: pictures
// received and shown in any order, with or without timestamps, at any
// display time (also backwards or far apart), with minute reads in between.
// No undefined behaviour; the queues never hold more than 30 values and
// never a negative or non-finite interval; percentiles come in order.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "viewer/session/smoothness.h"

using namespace qs::viewer::smoothness;

namespace {

void check_queue(const std::deque<double>& q) {
  if (q.size() > kQueueLength) std::abort();
  for (double v : q) {
    if (!std::isfinite(v) || v < 0 || v >= 5000) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Minute record;
  qs::Instant at{};
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        record.received(in.ConsumeIntegral<std::uint32_t>());
        break;
      case 1: {
        // A step of display time in microseconds, backwards too.
        at += std::chrono::microseconds(in.ConsumeIntegralInRange<std::int64_t>(-10'000'000, 10'000'000));
        std::optional<std::uint32_t> ts;
        if (in.ConsumeBool()) ts = in.ConsumeIntegral<std::uint32_t>();
        record.shown(at, ts);
        break;
      }
      case 2:
        record.add_dropped(in.ConsumeIntegral<std::uint32_t>());
        break;
      case 3: {
        const MinuteFigures f = record.take();
        if (f.p50.has_value() != f.p99.has_value()) std::abort();
        if (f.p50 && !(*f.p50 <= *f.p95 && *f.p95 <= *f.p99)) std::abort();
        break;
      }
      default:
        record.reset();
        break;
    }
    record.with([](Smoothness& s) {
      check_queue(s.shown_intervals);
      check_queue(s.media_intervals);
      check_queue(s.received_intervals);
    });
  }
  return 0;
}
