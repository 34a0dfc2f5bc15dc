// Drives the replay detectors with numbers and outcomes from the input and
// checks that an accepted number inside the window is never let through again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "transport/replay_detector.h"

namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  bool more() const { return size > 0; }
  std::uint64_t take(std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n && size > 0; ++i, ++data, --size) v = (v << 8) | *data;
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const std::uint64_t window = in.take(1) % 200;
  const bool wrapped = in.take(1) & 1;
  const std::uint64_t max = wrapped ? 65535 : (std::uint64_t{1} << 48) - 1;
  qs::replay_detector::SlidingWindowDetector plain(window, max);
  qs::replay_detector::WrappedSlidingWindowDetector wrap(window, max);
  qs::replay_detector::ReplayDetector& d =
      wrapped ? static_cast<qs::replay_detector::ReplayDetector&>(wrap) : plain;

  std::set<std::uint64_t> accepted;
  std::uint64_t last = 0;
  while (in.more()) {
    const std::uint64_t op = in.take(1);
    std::uint64_t seq = wrapped ? in.take(2) : in.take(6);
    // Mostly numbers near the last one, so windows fill and wrap.
    if (op & 0x80) seq = (last + (seq & 0xFF)) & max;
    const bool ok = d.check(seq);
    if (ok && !wrapped && accepted.count(seq) && seq + window > plain.latest_seq()) {
      std::abort();  // an accepted number inside the window let through again
    }
    if (ok && wrapped && window > 0 && wrap.initialised() && wrap.latest_seq() == seq) {
      std::abort();  // the newest accepted number let through again
    }
    if (ok && (op & 1)) {  // authenticated
      d.accept();
      accepted.insert(seq);
      last = seq;
      if (window > 0 && d.check(seq)) std::abort();  // refused right after
    }
  }
  return 0;
}
