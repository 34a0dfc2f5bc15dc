/*
 * Gathers the audio sender's stage durations and counts and turns them into one JSON report. Each
 * recording call adds to a counter, to sample lists or to both; statistics are worked out only
 * when a summary is asked for, from sorted copies, so the kept samples stay in arrival order. The
 * destructor logs the report if the info level is enabled for its target.
 */
#include "host/audio/timing.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/log.h"

namespace qs::host::audio {
namespace {

nlohmann::json summary_value(std::vector<double> values) {
  if (values.empty()) return nullptr;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // Nearest rank: the ceiling of pct × n / 100, less one for the index. With 10 values p50 takes
  // index 4 and p95 index 9; a single value answers both.
  auto rank = [&](std::size_t pct) { return values[(pct * n + 99) / 100 - 1]; };
  // nlohmann's default object keeps keys in byte order, as the report needs.
  nlohmann::json out = nlohmann::json::object();
  out["samples"] = n;
  out["p50"] = rank(50);
  out["p95"] = rank(95);
  out["max"] = values.back();
  return out;
}

}  // namespace

double elapsed_ms(Instant start, Instant end) {
  if (end < start) return 0.0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  // Whole seconds and the remainder are converted apart: 1.5 s gives 1 and 500,000,000, hence
  // 1500.0.
  const double seconds = static_cast<double>(ns / 1'000'000'000);
  const double nanos = static_cast<double>(ns % 1'000'000'000);
  return (nanos / 1e9 + seconds) * 1000.0;
}

std::string timing_summary(std::vector<double> values) { return summary_value(std::move(values)).dump(); }

// The counter keeps rising after the sample list is full, so `blocks` can exceed the stage's
// `samples`.
void AudioTiming::block(double pcm_queue_ms) {
  ++blocks_;
  keep(pcm_queue_, pcm_queue_ms);
}

void AudioTiming::packet(double handoff_ms, double enqueue_to_handoff_ms) {
  ++packets_;
  keep(rtp_handoff_, handoff_ms);
  keep(enqueue_to_handoff_, enqueue_to_handoff_ms);
}

std::string AudioTiming::report() const {
  nlohmann::json r = nlohmann::json::object();
  r["unit"] = "ms";
  r["sampling"] = "first 4096 observations per stage";
  r["blocks"] = blocks_;
  r["packets"] = packets_;
  r["segments"] = segments_;
  r["pcm_queue"] = summary_value(pcm_queue_);
  r["opus_encode"] = summary_value(opus_encode_);
  r["pacing_wait"] = summary_value(pacing_wait_);
  r["rtp_handoff"] = summary_value(rtp_handoff_);
  r["block_enqueue_to_rtp_handoff"] = summary_value(enqueue_to_handoff_);
  return r.dump();
}

AudioTiming::~AudioTiming() {
  if (log::enabled("quillstone_host::audio::timing", log::Level::info)) {
    const log::Field fields[] = {log::field("report", report())};
    log::emit(log::Level::info, "quillstone_host::audio::timing", "audio timing probe (not network delivery or playout)",
              fields);
  }
}

}  // namespace qs::host::audio
