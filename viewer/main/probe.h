// The probe benchmark (`quillstone-client --probe SECONDS`): one session
// without a window or account service, its signalling carried over the
// standard streams ("SIGNAL" lines out, host messages in). After a 4 s
// warm-up it records, for SECONDS, how long each frame takes to decode and
// how old the host's picture stamp is once decoded, with the session's
// per-second statistics; then it prints one "REPORT {json}" line, closes
// the session and gives its end 2 s.
//
//   auto done = runtime.block_on(main::probe(options, seconds, services));
//
// Frames are decoded synchronously on the blocking pool, one at a time: the
// session's video task awaits each decode before it takes the next packet,
// so no async worker ever waits in a decoder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/watch.h"
#include "protocol/json/write.h"
#include "viewer/app/launch_options.h"
#include "viewer/connect/signal.h"
#include "viewer/session/options.h"
#include "viewer/session/sink.h"
#include "viewer/session/state.h"

namespace qs {
class Runtime;
}

namespace qs::viewer::main {

inline constexpr Duration kProbeWarmUp = std::chrono::seconds(4);
inline constexpr Duration kProbeCloseWait = std::chrono::seconds(2);

// What a picture's stamp reads: 0 to 16,777,215, or one of these.
inline constexpr std::int64_t kNoStamp = -1;
inline constexpr std::int64_t kDecodeFailed = -2;

// The summary of a list of samples: null when empty, else {"samples", "p50",
// "p95", "p99" (nearest rank), "max", "mean" (to one decimal, halves away
// from zero)}.
protocol::JsonValue summarize(std::vector<double> samples);

// Milliseconds from a 24-bit stamp to the wall clock `now_ms`, both taken
// modulo 2^24: always 0 to 16,777,215.
double stamp_age_ms(std::uint64_t now_ms, std::int64_t stamp);

// What the probe records while measuring.
struct ProbeSamples {
  std::vector<double> stamp_to_decoded_ms;
  std::vector<double> decode_ms;
  std::vector<VideoStats> stats;
};

// The REPORT object of the samples and counters (keys in sorted order).
protocol::JsonValue probe_report(const ProbeSamples& samples, std::uint64_t frames, std::uint64_t stamp_misses,
                                 std::uint64_t decode_failures);

// Decodes one frame and reads its stamp (kNoStamp, kDecodeFailed).
using MeasureDecode = std::function<std::int64_t(const Frame& frame)>;

// The program's measuring decode: the access unit as one length-prefixed
// sample with its parameter sets, decoded by the platform decoder.
std::int64_t measure_decode(const Frame& frame);

// The session sink of the probe. Every operation may be called from any of
// the session's threads.
class Probe final : public Sink {
 public:
  // `err` prints one whole line on standard error.
  Probe(MeasureDecode decode, Clock& clock, std::function<void(std::string_view)> err);

  // Decodes on the calling thread (the blocking pool's, when awaited).
  void frame(Frame frame) override;
  // The decode on the blocking pool, awaited.
  Task<void> frame_awaited(Frame frame) override;
  void audio(SharedBytes payload, std::uint16_t lost) override;
  void status(Status status) override;

  void set_measuring(bool on) { measuring_.store(on); }
  Wakeup& ended() { return ended_; }
  protocol::JsonValue report();

 private:
  std::int64_t decode_timed(const Frame& frame, double& decode_ms);
  void record(std::int64_t stamp, double decode_ms);

  MeasureDecode decode_;
  Clock& clock_;
  std::function<void(std::string_view)> err_;
  std::mutex samples_lock_;
  ProbeSamples samples_;
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> stamp_misses_{0};
  std::atomic<std::uint64_t> decode_failures_{0};
  std::atomic<bool> measuring_{false};
  Wakeup ended_;
};

// What a probe run calls out to; tests replace them.
struct ProbeServices {
  // The standard-stream signalling.
  std::function<Result<Signaling>()> signaling;
  // session::start_with with no relay and the program's settings.
  std::function<Task<Result<Controller>>(Options options, std::string session_id, Signaling signaling,
                                         std::shared_ptr<Sink> sink)>
      start;
  // Whole lines on standard output and standard error (without line ends).
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  MeasureDecode decode = measure_decode;
  Clock* clock = &real_clock();
};

// The program's services on the runtime `io`.
ProbeServices probe_services(asio::io_context& io);

// The asynchronous body of the mode.
Task<Result<void>> probe(Options options, std::uint64_t seconds, ProbeServices services);

// The mode as the entry point calls it.
Result<void> run_probe(Runtime& runtime, const LaunchOptions& options, std::uint64_t seconds);

}  // namespace qs::viewer::main
