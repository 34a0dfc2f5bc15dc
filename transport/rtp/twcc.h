// The receive side of transport-wide congestion control: records the
// transport-wide sequence number and arrival time of each packet and turns
// them into feedback packets (status chunks and receive deltas).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "transport/rtp/rtcp.h"

namespace qs::rtp {

class TwccRecorder {
 public:
  // `max_received_per_feedback`: a feedback packet reports at most this many
  // received packets (a larger batch is split).
  explicit TwccRecorder(uint32_t sender_ssrc = 0, size_t max_received_per_feedback = 500)
      : sender_ssrc_(sender_ssrc), max_received_(max_received_per_feedback) {}

  // `arrival_us`: the arrival time in microseconds on any steady time base.
  void record(uint32_t media_ssrc, uint16_t sequence, int64_t arrival_us);
  bool empty() const { return pending_.empty(); }

  // Feedback for everything recorded since the last call, oldest first; the
  // recorder is empty afterwards. Packets missing between the lowest and the
  // highest number are reported as not received.
  std::vector<rtcp::TransportCcFeedback> build();

 private:
  uint32_t sender_ssrc_;
  size_t max_received_;
  uint32_t media_ssrc_ = 0;
  uint8_t feedback_count_ = 0;
  std::optional<int64_t> highest_;  // unwrapped
  std::map<int64_t, int64_t> pending_;  // unwrapped sequence -> arrival us
};

// Chunks for a list of status symbols: a run-length chunk for a run of 7 or
// more equal symbols (or equal symbols to the end), else a one-bit vector of
// 14 when the next symbols need no large deltas, else a two-bit vector of 7.
std::vector<rtcp::PacketStatusChunk> encode_status_chunks(const std::vector<rtcp::StatusSymbol>& symbols);

}  // namespace qs::rtp
