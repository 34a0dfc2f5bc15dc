/*
 * Feeds compressed samples to a decoder session and passes each decoded picture to the sink from
 * the session's callback. Enqueueing makes or replaces the session when the format changes, and
 * the callback records failures in the state that the getters read. One mutex guards that state
 * and the session pointer; it is released before samples are decoded, waited for or invalidated,
 * because the callback may take it. After a failure, samples are ignored until a flush.
 */
#include "platform/linux/display_layer.h"

#include <fmt/format.h>

#include "platform/linux/video_decoder.h"

namespace qs::platform::linux_impl {

AvDisplayLayer::AvDisplayLayer(DisplaySink& sink) : sink_(sink) {}

// Invalidates the session while the mutex and the sink reference that its callback uses still
// exist.
AvDisplayLayer::~AvDisplayLayer() { flush(); }

DisplayLayer::Status AvDisplayLayer::status() const {
  std::lock_guard lock(mutex_);
  if (failed_) return Status::failed;
  return enqueued_ ? Status::rendering : Status::unknown;
}

bool AvDisplayLayer::requires_flush() const {
  std::lock_guard lock(mutex_);
  return needs_flush_;
}

std::string AvDisplayLayer::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void AvDisplayLayer::flush() {
  std::shared_ptr<vt::DecompressionSession> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(session_);
    format_.reset();
  }
  // Pending samples answer before the decoder goes (outside the lock, since
  // they report here); the state they leave is then cleared.
  if (old) old->invalidate();
  std::lock_guard lock(mutex_);
  failed_ = false;
  needs_flush_ = false;
  enqueued_ = false;
  error_.clear();
}

void AvDisplayLayer::wait_until_idle() {
  std::shared_ptr<vt::DecompressionSession> s;
  {
    std::lock_guard lock(mutex_);
    // The copied pointer keeps the session alive if a flush drops it during the wait.
    s = session_;
  }
  if (s) s->wait_for_asynchronous_frames();
}

void AvDisplayLayer::enqueue(const vt::FormatDescription& format, std::span<const std::uint8_t> sample,
                             std::uint32_t frame_id) {
  std::shared_ptr<vt::DecompressionSession> session, old;
  {
    std::lock_guard lock(mutex_);
    if (failed_ || needs_flush_) return;  // nothing decodes until a flush
    enqueued_ = true;
    // After a flush format_ is empty, so the next sample makes a new session even if its format is
    // the same.
    if (!format_ || format_->codec != format.codec || format_->parameter_sets != format.parameter_sets) {
      old = std::move(session_);
      format_.reset();
      std::unique_ptr<vt::DecompressionSession> made;
      const std::int32_t st = video_decoder().create_session(format, false, output, this, made);
      if (st != vt::kStatusOk || !made) {
        failed_ = true;
        error_ = fmt::format("no decoder for the format ({})", st);
      } else {
        session_ = std::move(made);
        format_ = format;
      }
    }
    session = session_;
  }
  // Ended before the new session gets its first sample, so the old format's pending pictures are
  // answered first.
  if (old) old->invalidate();
  if (!session) return;
  const std::int32_t st =
      session->decode_frame(sample, frame_id, vt::kDecodeFrameEnableAsynchronousDecompression);
  if (st != vt::kStatusOk) {
    std::lock_guard lock(mutex_);
    // A refused sample does not fail the layer: status() stays at rendering while requires_flush()
    // turns true.
    needs_flush_ = true;
    error_ = fmt::format("frame {} was refused ({})", frame_id, st);
  }
}

// On the session's thread.
void AvDisplayLayer::output(void* context, std::uint32_t frame_id, std::int32_t status, std::uint32_t info_flags,
                            std::shared_ptr<PixelBuffer> image) {
  auto* self = static_cast<AvDisplayLayer*>(context);
  if (status != vt::kStatusOk) {
    std::lock_guard lock(self->mutex_);
    self->needs_flush_ = true;
    self->error_ = fmt::format("frame {} did not decode ({})", frame_id, status);
    return;
  }
  // A dropped frame is no error: nothing is shown and the state stays as it was.
  if ((info_flags & vt::kDecodeInfoFrameDropped) != 0 || !image) return;
  self->sink_.show(frame_id, image);
}

}  // namespace qs::platform::linux_impl
