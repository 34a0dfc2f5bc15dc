// The audio timing probe (QUILLSTONE_AUDIO_TIMING=1): how long each step of
// the audio sender takes, from a block entering the queue until its RTP
// packets are handed to the track. Released with its sender, it logs one
// line, "audio timing probe (not network delivery or playout)", whose field
// `report` holds a compact JSON summary with keys in byte order:
//
//   {"block_enqueue_to_rtp_handoff":{"max":…,"p50":…,"p95":…,"samples":n},
//    "blocks":n,"opus_encode":…,"pacing_wait":…,"packets":n,"pcm_queue":…,
//    "rtp_handoff":…,"sampling":"first 4096 observations per stage",
//    "segments":n,"unit":"ms"}
//
// Each stage keeps its first 4096 values (null when it has none); p50 and
// p95 are nearest-rank percentiles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"

namespace qs::host::audio {

inline constexpr std::size_t kTimingSamplesKept = 4096;

// A duration in milliseconds; 0 when `end` lies before `start`.
double elapsed_ms(Instant start, Instant end);

// The statistics of one stage as compact JSON ("null" for no values).
std::string timing_summary(std::vector<double> values);

class AudioTiming {
 public:
  AudioTiming() = default;
  AudioTiming(const AudioTiming&) = delete;
  AudioTiming& operator=(const AudioTiming&) = delete;
  // Writes the report.
  ~AudioTiming();

  void block(double pcm_queue_ms);
  void encode(double ms) { keep(opus_encode_, ms); }
  void segment() { ++segments_; }
  void pacing_wait(double ms) { keep(pacing_wait_, ms); }
  void packet(double handoff_ms, double enqueue_to_handoff_ms);

  // The report's JSON text.
  std::string report() const;

 private:
  static void keep(std::vector<double>& list, double v) {
    if (list.size() < kTimingSamplesKept) list.push_back(v);
  }
  std::vector<double> pcm_queue_, opus_encode_, pacing_wait_, rtp_handoff_, enqueue_to_handoff_;
  std::uint64_t blocks_ = 0, packets_ = 0, segments_ = 0;
};

}  // namespace qs::host::audio
