// The path-feedback stage: the outermost stage of a session's interceptor
// chain. It measures what the path to the viewer carries and keeps
// retransmissions from overloading it.
//
//   way out (handle_write)   numbers each packet of a stream that negotiated
//                            the transport-wide extension (one counter for
//                            all streams); resends made further in keep
//                            their first number
//   leaving (poll_write)     tells new packets from resends by the RTP
//                            sequence number; lets a resend through only
//                            while the resend budget (15 % of the path rate,
//                            at most 100 ms worth) has room, else drops it;
//                            records what leaves in the 3 s send history and
//                            the sent meter; every 100 ms updates the
//                            payload ratio (encoder target / wire rate)
//   way in (handle_read)     transport-wide feedback -> one-way queueing
//                            delay and delivered rate -> the path rate
//                            estimate, published as `path_rate_kbps`
//
// Rates are wire rates (RTP size + 40 bytes) in kbit/s. The estimate starts
// at, and never exceeds, the session's bitrate setting:
//
//   queue delay > 30 ms for 150 ms     decrease to 0.85 x the delivered rate
//                                      (at least 500), then at most every
//                                      500 ms while the queue stays
//   queue delay < 10 ms                re-arm; grow 8 %/s (2 %/s for 30 s
//                                      after a decrease that was close by)
//   10..30 ms                          hold
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "transport/cc/path_state.h"
#include "transport/rtp/interceptor.h"

namespace qs::cc {

inline constexpr const char* kPathFeedbackTarget = "quillstone_host::path_feedback";

// What one transport-wide feedback packet did to the estimate.
struct FeedbackOutcome {
  std::optional<std::uint32_t> published;  // the value stored in `path_rate_kbps`
  bool decreased = false;                  // the decrease count grew
  double queue_delay_ms = 0;
  double sent_kbps = 0;
  double received_kbps = 0;  // whole-window receive rate, 0 when not usable
};

// The receive side on its own: applies one feedback packet to a state (the
// caller holds its lock). `encoder_target_kbps` is the encoder's current
// target.
FeedbackOutcome apply_feedback(PathState& state, const rtp::rtcp::TransportCcFeedback& feedback, Instant now,
                               std::uint32_t encoder_target_kbps);

class PathFeedback final : public rtp::Interceptor {
 public:
  // `initial_rate_kbps`: the session's bitrate setting, without the 8000 cap.
  PathFeedback(std::shared_ptr<PathHandles> handles, std::uint32_t initial_rate_kbps);

  std::string_view name() const override { return "path feedback"; }
  error::Result<void> handle_write(rtp::Message m) override;
  std::optional<rtp::Message> poll_write() override;
  error::Result<void> handle_read(rtp::Message m) override;
  void bind_local_stream(const rtp::StreamInfo& info) override;
  void unbind_local_stream(const rtp::StreamInfo& info) override;

  struct Stats {
    double budget_tokens = 0;  // bytes
    std::uint32_t resent = 0;   // since the last budget report
    std::uint32_t skipped = 0;  // since the last budget report
    std::uint16_t next_number = 0;
  };
  Stats stats() const { return {tokens_, resent_, skipped_, next_number_}; }

 private:
  bool leave(rtp::Message& m);
  bool is_resend(const rtp::Packet& p);
  bool spend_budget(Instant now, std::uint32_t wire_size);
  void report_budget(Instant now);
  // Under the state lock; the sent rate when a ratio sample is due.
  std::optional<double> record(Instant now, std::uint16_t number, std::uint32_t wire_size, bool resend);
  void update_payload_ratio(Instant now, double sent_kbps);

  std::shared_ptr<PathHandles> handles_;
  double initial_rate_;
  std::map<std::uint32_t, std::uint8_t> extension_ids_;
  std::map<std::uint32_t, std::uint16_t> highest_sequence_;
  std::uint16_t next_number_ = 0;
  double tokens_ = 0;
  std::optional<Instant> last_refill_;
  std::uint32_t resent_ = 0;
  std::uint32_t skipped_ = 0;
  std::optional<Instant> last_budget_report_;
  std::optional<Instant> last_ratio_sample_;
  std::deque<std::pair<Instant, double>> target_samples_;
};

}  // namespace qs::cc
