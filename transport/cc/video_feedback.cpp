// The video-feedback stage: NACK counting and spaced keyframe requests.
#include "transport/cc/video_feedback.h"

namespace qs::cc {

namespace rtcp = rtp::rtcp;

VideoFeedback::VideoFeedback(std::uint32_t video_ssrc, std::shared_ptr<std::atomic<bool>> keyframe_wanted,
                             std::shared_ptr<std::atomic<std::uint32_t>> nacked_packets)
    : video_ssrc_(video_ssrc), keyframe_wanted_(std::move(keyframe_wanted)), nacked_packets_(std::move(nacked_packets)) {}

error::Result<void> VideoFeedback::handle_read(rtp::Message m) {
  if (const rtcp::Compound* compound = m.rtcp()) {
    for (const auto& packet : *compound) {
      if (const auto* nack = packet.as<rtcp::GenericNack>()) {
        if (nack->media_ssrc != video_ssrc_) continue;
        if (const std::uint32_t n = count_lost(*nack)) nacked_packets_->fetch_add(n);
      } else if (const auto* pli = packet.as<rtcp::PictureLossIndication>()) {
        if (pli->media_ssrc == video_ssrc_) request_keyframe(m.now);
      } else if (const auto* fir = packet.as<rtcp::FullIntraRequest>()) {
        for (const auto& entry : fir->entries) {
          if (entry.ssrc != video_ssrc_) continue;
          // The sequence number is compared for equality only, so its wrap from 255 to 0 needs no
          // care. Just the latest pair is kept.
          const std::pair<std::uint32_t, std::uint8_t> id{fir->sender_ssrc, entry.sequence_number};
          if (last_fir_ == id) continue;  // the same request sent again
          last_fir_ = id;
          request_keyframe(m.now);
        }
      }
    }
  }
  return Interceptor::handle_read(std::move(m));
}

error::Result<void> VideoFeedback::handle_timeout(Instant now) {
  if (deferred_until_ && now >= *deferred_until_) {
    // Cleared before the request, which may set a new deferral; if the flag is still set, the
    // request is absorbed and no timer remains.
    deferred_until_.reset();
    request_keyframe(now);
  }
  return Interceptor::handle_timeout(now);
}

std::uint32_t VideoFeedback::count_lost(const rtcp::GenericNack& nack) {
  std::uint32_t fresh = 0;
  for (std::uint16_t seq : nack.lost()) {
    // The set answers "seen before?" and the deque keeps the order of arrival; both must hold the
    // same numbers. The 4097th pushes out the oldest, which then counts as new if it comes back,
    // as 16-bit numbers do after a wrap.
    if (!lost_seen_.insert(seq).second) continue;
    lost_order_.push_back(seq);
    ++fresh;
    if (lost_order_.size() > kLostMemory) {
      lost_seen_.erase(lost_order_.front());
      lost_order_.pop_front();
    }
  }
  return fresh;
}

void VideoFeedback::request_keyframe(Instant now) {
  // This class only ever sets the flag; the media side has to clear it before another request can
  // get through.
  if (keyframe_wanted_->load()) return;  // the encoder has not caught up yet
  if (!last_request_ || now >= *last_request_ + kKeyframeSpacing) {
    keyframe_wanted_->store(true);
    last_request_ = now;
    deferred_until_.reset();
    return;
  }
  // Early requests merge: after one at 1000 ms, those at 1050 and 1100 ms both set the timer to
  // 1200 ms.
  deferred_until_ = *last_request_ + kKeyframeSpacing;
}

}  // namespace qs::cc
