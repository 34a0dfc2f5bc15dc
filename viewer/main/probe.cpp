/*
 * Runs a timed benchmark session and boils its measurements down to one JSON line. The session's
 * threads push frames and status into the Probe sink, while the probe() coroutine opens and closes
 * the measuring window by switching the sink's flag. Timings and statistics gather under a mutex
 * and the counters are atomics, so report() can run while the session is still delivering. A small
 * channel tells the coroutine whether the time ran out or the session ended first.
 */
#include "viewer/main/probe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <optional>
#include <utility>
#include <variant>

#include "base/channel.h"
#include "base/log.h"
#include "base/task_handle.h"
#include "program/console.h"
#include "viewer/connect/stdio.h"
#include "viewer/exchange/exchange.h"
#include "viewer/exchange/types.h"
#include "viewer/main/headless.h"
#include "viewer/media/h264.h"
#include "viewer/media/video_decode.h"
#include "viewer/session/start.h"

namespace qs::viewer::main {
namespace {

constexpr const char* kProbeTarget = "quillstone_client::probe";
// This is 2^24, one past the largest stamp. It is a double because the age is worked out with
// fmod, and a double holds whole numbers of this size exactly.
constexpr double kStampRange = 16'777'216.0;

using protocol::JsonValue;

// The sorted sample at the nearest rank of percentile `p`.
double nearest_rank(const std::vector<double>& sorted, double p) {
  const std::size_t n = sorted.size();
  // The rank counts from 1: ten samples at 0.95 give ceil(9.5) = 10 and so index 9, while 0.50
  // gives rank 5 and index 4.
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(n)));
  // The clamp keeps the index inside the list, but the list must not be empty; summarize returns
  // before calling this with no samples.
  return sorted[rank == 0 ? 0 : std::min(rank, n) - 1];
}

// A figure of every record (none skipped) or of those that carry it.
template <class F>
std::vector<double> figures(const std::vector<VideoStats>& stats, F&& figure) {
  std::vector<double> out;
  for (const auto& s : stats)
    if (std::optional<double> v = figure(s)) out.push_back(*v);
  return out;
}

std::uint64_t wall_ms(const Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  // A clock set before the epoch reads as 0, since converting a negative double to an unsigned
  // integer is undefined.
  if (since.count() < 0) return 0;
  const double secs = std::chrono::duration<double>(since).count();
  return static_cast<std::uint64_t>(std::floor(secs * 1000.0));
}

// An absent parameter set becomes an empty span. The span only borrows, so the optional must
// outlive it.
std::span<const std::uint8_t> view(const std::optional<SharedBytes>& b) {
  if (!b) return {};
  return {b->data(), b->size()};
}

// What a run waits for.
enum class ProbeWake { time_up, ended };

Task<void> wake_at(Clock& clock, Instant deadline, UnboundedSender<ProbeWake> wake) {
  co_await sleep_until(clock, deadline);
  wake.send(ProbeWake::time_up);
}

// Owning a share of the probe keeps its wakeup alive for as long as this task waits on it.
Task<void> wake_on_end(std::shared_ptr<Probe> probe, UnboundedSender<ProbeWake> wake) {
  co_await probe->ended().wait();
  wake.send(ProbeWake::ended);
}

struct Measured {
  std::int64_t stamp = kDecodeFailed;
  double decode_ms = 0;
};

}  // namespace

// The samples come by value, so sorting leaves the caller's list in arrival order. For 4, 1, 3, 2
// the p50 is 2, the p95 is 4 (rank ceil(3.8)) and the mean is 2.5.
JsonValue summarize(std::vector<double> samples) {
  if (samples.empty()) return nullptr;
  std::sort(samples.begin(), samples.end());
  const double n = static_cast<double>(samples.size());
  const double sum = std::accumulate(samples.begin(), samples.end(), 0.0);
  JsonValue o = JsonValue::object();
  o["samples"] = static_cast<std::uint64_t>(samples.size());
  o["p50"] = protocol::f64_value(nearest_rank(samples, 0.50));
  o["p95"] = protocol::f64_value(nearest_rank(samples, 0.95));
  o["p99"] = protocol::f64_value(nearest_rank(samples, 0.99));
  o["max"] = protocol::f64_value(samples.back());
  o["mean"] = protocol::f64_value(std::round(sum / n * 10.0) / 10.0);
  return o;
}

double stamp_age_ms(std::uint64_t now_ms, std::int64_t stamp) {
  const double now = std::fmod(static_cast<double>(now_ms), kStampRange);
  // The range is added because fmod keeps the sign of its dividend, and the outer fmod takes it
  // off again if it was not needed. With now at 100 just after a wrap and a stamp of 16,777,200,
  // the age is 116; with 500 and 200 it is 300.
  return std::fmod(now - static_cast<double>(stamp) + kStampRange, kStampRange);
}

JsonValue probe_report(const ProbeSamples& samples, std::uint64_t frames, std::uint64_t stamp_misses,
                       std::uint64_t decode_failures) {
  const auto& stats = samples.stats;
  // The recovered, dropped and lost figures are read from the newest record alone, not summed;
  // with no records they come from a default one.
  const VideoStats last = stats.empty() ? VideoStats{} : stats.back();
  JsonValue o = JsonValue::object();
  o["bitrateKbps"] = summarize(figures(stats, [](const VideoStats& s) { return std::optional<double>(s.kbps); }));
  o["decodeFailures"] = decode_failures;
  o["decodeMs"] = summarize(samples.decode_ms);
  o["fecRecovered"] = last.fec_recovered;
  o["fps"] = summarize(figures(stats, [](const VideoStats& s) { return std::optional<double>(s.fps); }));
  o["frames"] = frames;
  o["framesDropped"] = last.frames_dropped;
  o["framesLost"] = last.losses;
  // A record without this value adds no sample, so the sample count here can be lower than the one
  // for fps.
  o["hostFrameAgeMs"] = summarize(figures(stats, [](const VideoStats& s) { return s.host_frame_age_ms; }));
  o["pingMs"] = summarize(figures(stats, [](const VideoStats& s) { return s.rtt_ms; }));
  o["stampMisses"] = stamp_misses;
  o["stampToDecodedMs"] = summarize(samples.stamp_to_decoded_ms);
  return o;
}

std::int64_t measure_decode(const Frame& frame) {
  if (frame.codec == Codec::H265) {
    const h264::HvccSample s = h264::to_hvcc(frame.nals);
    const std::span<const std::uint8_t> sets[3] = {view(s.vps), view(s.sps), view(s.pps)};
    // Pointers and lengths run in parallel in the order VPS, SPS, PPS. They point into the sample
    // object, which stays alive through the call.
    const std::uint8_t* ptrs[3] = {sets[0].data(), sets[1].data(), sets[2].data()};
    const std::size_t lens[3] = {sets[0].size(), sets[1].size(), sets[2].size()};
    return qs_measure_decode_hevc(s.sample.data(), s.sample.size(), ptrs, lens);
  }
  const h264::AvccSample s = h264::to_avcc(frame.nals);
  const auto sps = view(s.sps);
  const auto pps = view(s.pps);
  return qs_measure_decode(s.sample.data(), s.sample.size(), sps.data(), sps.size(), pps.data(), pps.size());
}

// The clock is kept by reference and must outlive the probe.
Probe::Probe(MeasureDecode decode, Clock& clock, std::function<void(std::string_view)> err)
    : decode_(std::move(decode)), clock_(clock), err_(std::move(err)) {}

std::int64_t Probe::decode_timed(const Frame& frame, double& decode_ms) {
  // The duration comes from the steady clock, not the injected one, so a wall clock adjustment
  // during a decode cannot distort it.
  const auto started = std::chrono::steady_clock::now();
  const std::int64_t stamp = decode_(frame);
  decode_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return stamp;
}

void Probe::record(std::int64_t stamp, double decode_ms) {
  // The time is taken before the lock, so waiting for another thread does not add to the picture's
  // age.
  const std::uint64_t now = wall_ms(clock_);
  // The flag is read after the decode, so a frame begun in the warm-up counts if it finishes while
  // measuring is on.
  if (!measuring_.load()) return;
  // Failure is tested before the general negative case because it is negative too: -2 counts as a
  // failure, -1 as a miss, and 0 is a valid stamp.
  if (stamp == kDecodeFailed) {
    decode_failures_.fetch_add(1);
  } else if (stamp < 0) {
    stamp_misses_.fetch_add(1);
  } else {
    // Both lists grow under one lock, so a report sees them at equal length.
    std::lock_guard lock(samples_lock_);
    samples_.stamp_to_decoded_ms.push_back(stamp_age_ms(now, stamp));
    samples_.decode_ms.push_back(decode_ms);
  }
}

void Probe::frame(Frame frame) {
  // Counted whatever the measuring flag says, so the reported frames include the warm-up and can
  // exceed the samples.
  frames_.fetch_add(1);
  double ms = 0;
  const std::int64_t stamp = decode_timed(frame, ms);
  record(stamp, ms);
}

Task<void> Probe::frame_awaited(Frame frame) {
  frames_.fetch_add(1);
  // The job owns the frame but holds the probe by plain pointer, so the probe must stay alive
  // until the await completes.
  auto decoding = [this, f = std::move(frame)]() {
    Measured m;
    m.stamp = decode_timed(f, m.decode_ms);
    return m;
  };
  const Measured m = co_await run_blocking(std::move(decoding));
  record(m.stamp, m.decode_ms);
}

void Probe::audio(SharedBytes, std::uint16_t) {}

void Probe::status(Status status) {
  // An end is handled even during the warm-up, whereas statistics are dropped unless measuring is
  // on.
  if (const auto* ended = std::get_if<Status::Ended>(&status)) {
    err_("probe session ended: " + ended->reason);
    ended_.notify();
    return;
  }
  if (const auto* stats = std::get_if<Status::Stats>(&status)) {
    if (!measuring_.load()) return;
    std::lock_guard lock(samples_lock_);
    samples_.stats.push_back(stats->stats);
  }
}

JsonValue Probe::report() {
  // A decode that passed the flag check before measuring stopped may still be adding its sample,
  // so the lock is needed here too.
  std::lock_guard lock(samples_lock_);
  return probe_report(samples_, frames_.load(), stamp_misses_.load(), decode_failures_.load());
}

// The callbacks hold the context by reference, so it must outlive the services.
ProbeServices probe_services(asio::io_context& io) {
  ProbeServices s;
  s.signaling = [&io] { return signal::stdio(io.get_executor()); };
  s.start = [&io](Options options, std::string session_id, Signaling signaling, std::shared_ptr<Sink> sink) {
    return session::start_with(std::move(options), std::move(session_id), session::Relay{}, std::move(signaling),
                               std::move(sink), session::Settings::program(io));
  };
  s.out = [](std::string_view line) { program::write_stream(stdout, std::string(line) + "\n"); };
  s.err = [](std::string_view line) { program::write_stream(stderr, std::string(line) + "\n"); };
  return s;
}

Task<Result<void>> probe(Options options, std::uint64_t seconds, ProbeServices services) {
  Clock& clock = *services.clock;
  auto sink = std::make_shared<Probe>(services.decode, clock, services.err);
  auto signaling = services.signaling();
  if (!signaling) co_return fail(std::move(signaling).error());
  const std::string session_id = exchange::new_uuid();
  QS_INFO(kProbeTarget, "probe session {} for {} s after a {} s warm-up", session_id, seconds,
          std::chrono::duration_cast<std::chrono::seconds>(kProbeWarmUp).count());
  auto starting = services.start(std::move(options), session_id, std::move(*signaling), sink);
  auto started = co_await std::move(starting);
  if (!started) co_return fail(std::move(started).error());
  // The optional lets the controller be destroyed at a chosen point, after the wait for the
  // session's end.
  std::optional<Controller> controller(std::move(*started));

  // Warm-up; an end meanwhile stays raised for the wait below.
  co_await sleep_until(clock, clock.now() + kProbeWarmUp);
  sink->set_measuring(true);

  auto ex = co_await asio::this_coro::executor;
  // Both tasks send into one channel, so a single receive tells which came first.
  auto [tx, rx] = unbounded_channel<ProbeWake>();
  TaskHandle ended = TaskHandle::spawn(ex, wake_on_end(sink, tx));
  TaskHandle timer;
  const Instant deadline = saturating_deadline(clock.now(), seconds);
  // A duration too large for the clock saturates to the maximum; no timer is started then, and the
  // run lasts until the session ends.
  if (deadline != Instant::max()) timer = TaskHandle::spawn(ex, wake_at(clock, deadline, tx));
  const auto first = co_await rx.recv();
  sink->set_measuring(false);
  // If the session ended first, the timer is still pending and must not send a late wake.
  timer.abort();

  // Printed before the close begins, so the result does not depend on how the shutdown goes.
  services.out("REPORT " + protocol::print_value(sink->report()));

  if (controller->exchange) controller->exchange->shutdown();
  controller->close.send(std::monostate{});
  // If the session has already ended there is nothing to wait for; otherwise the earlier end task
  // or this new timer finishes the wait.
  if (first != ProbeWake::ended) {
    timer = TaskHandle::spawn(ex, wake_at(clock, clock.now() + kProbeCloseWait, tx));
    (void)co_await rx.recv();
  }
  controller.reset();
  // A session that ended early still yields a report and counts as success; errors come only from
  // signalling or the start.
  co_return Result<void>{};
}

Result<void> run_probe(Runtime& runtime, const LaunchOptions& options, std::uint64_t seconds) {
  return runtime.block_on(probe(session_options(options), seconds, probe_services(runtime.context())));
}

}  // namespace qs::viewer::main
