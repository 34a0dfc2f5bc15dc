// The video-feedback stage: the second stage of a session's interceptor
// chain. It reads the viewer's RTCP about the video stream and turns it into
// two signals for the media side:
//
//   generic NACK  -> `nacked_packets` += the distinct lost sequence numbers
//                    (the last 4096 distinct numbers are remembered, so a
//                    repeated NACK counts once)
//   PLI, FIR      -> `keyframe_wanted`, at most every 200 ms: a request that
//                    comes sooner is deferred to that moment (the stage's
//                    timer), one that comes while the flag is still set is
//                    absorbed; a FIR repeated with the same sequence number
//                    asks nothing more
//
// Feedback for other SSRCs is ignored; every packet continues unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "transport/rtp/interceptor.h"

namespace qs::cc {

inline constexpr Duration kKeyframeSpacing = std::chrono::milliseconds(200);
inline constexpr std::size_t kLostMemory = 4096;

class VideoFeedback final : public rtp::Interceptor {
 public:
  VideoFeedback(std::uint32_t video_ssrc, std::shared_ptr<std::atomic<bool>> keyframe_wanted,
                std::shared_ptr<std::atomic<std::uint32_t>> nacked_packets);

  std::string_view name() const override { return "video feedback"; }
  error::Result<void> handle_read(rtp::Message m) override;
  error::Result<void> handle_timeout(Instant now) override;
  std::optional<Instant> poll_timeout() override { return earliest(deferred_until_); }

  struct Stats {
    std::optional<Instant> last_request;
    std::optional<Instant> deferred_until;
    std::size_t remembered_lost = 0;
  };
  Stats stats() const { return {last_request_, deferred_until_, lost_order_.size()}; }

 private:
  // The number of lost numbers not counted before.
  std::uint32_t count_lost(const rtp::rtcp::GenericNack& nack);
  void request_keyframe(Instant now);

  std::uint32_t video_ssrc_;
  std::shared_ptr<std::atomic<bool>> keyframe_wanted_;
  std::shared_ptr<std::atomic<std::uint32_t>> nacked_packets_;
  std::optional<Instant> last_request_;
  std::optional<Instant> deferred_until_;
  std::unordered_set<std::uint16_t> lost_seen_;
  std::deque<std::uint16_t> lost_order_;
  std::optional<std::pair<std::uint32_t, std::uint8_t>> last_fir_;
};

}  // namespace qs::cc
