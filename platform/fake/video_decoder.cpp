/*
 * Stands in for a hardware video decoder without decoding anything: it records formats, sessions
 * and submitted frames, and answers each frame from a queue of scripted outcomes. decode_frame()
 * takes the next outcome and either calls back before returning or parks the frame in held_ until
 * the test calls release(). Sessions keep their state under the decoder's mutex, but callbacks are
 * made with it free, so they may call back into the decoder. Invalidating a session drops its
 * parked frames.
 */
#include "platform/fake/video_decoder.h"

#include <algorithm>
#include <cstring>

namespace qs::platform::fake {

// Holds a plain reference to the decoder and locks its mutex even while being destroyed, so the
// decoder must outlive every session.
class FakeDecompressionSession final : public vt::DecompressionSession {
 public:
  FakeDecompressionSession(FakeVideoDecoder& d, std::size_t index, vt::FormatDescription format,
                           vt::DecompressionOutputCallback cb, void* context)
      : d_(d), index_(index), format_(std::move(format)), callback_(cb), context_(context) {}
  ~FakeDecompressionSession() override { invalidate(); }

  std::int32_t set_real_time(bool on) override {
    std::lock_guard lock(d_.mutex_);
    if (invalid_) return vt::kInvalidSessionErr;
    d_.sessions_[index_].real_time = on;
    return vt::kStatusOk;
  }

  std::int32_t decode_frame(std::span<const std::uint8_t> sample, std::uint32_t frame_id,
                            std::uint32_t flags) override {
    const bool asynchronous = (flags & vt::kDecodeFrameEnableAsynchronousDecompression) != 0;
    FakeVideoDecoder::Held h{this, format_, callback_, context_, frame_id};
    FakeVideoDecoder::Answer a = FakeVideoDecoder::Answer::picture;
    {
      std::lock_guard lock(d_.mutex_);
      if (invalid_) return vt::kInvalidSessionErr;
      // A scripted error returns before the frame is recorded and before an outcome is taken, so
      // the script continues unchanged with the next accepted frame.
      if (d_.decode_status != 0) return d_.decode_status;
      d_.submissions_.push_back({{sample.begin(), sample.end()}, frame_id, flags});
      // An exhausted script means a picture. With {later, dropped} and two asynchronous frames,
      // the first is held, the second is reported dropped before the call returns, and a third
      // would get a picture.
      if (!d_.answers_.empty()) {
        a = d_.answers_.front();
        d_.answers_.pop_front();
      }
      // A synchronous frame always answers before the call returns.
      if (a == FakeVideoDecoder::Answer::later && asynchronous) {
        d_.held_.push_back(std::move(h));
        return vt::kStatusOk;
      }
      if (a == FakeVideoDecoder::Answer::later) a = FakeVideoDecoder::Answer::picture;
    }
    d_.answer(h, a);
    return vt::kStatusOk;
  }

  // Returns at once and leaves held frames held; only release() answers them.
  std::int32_t wait_for_asynchronous_frames() override { return vt::kStatusOk; }

  // Held frames of this session are forgotten: their callback's context
  // may be gone after this.
  void invalidate() override {
    std::lock_guard lock(d_.mutex_);
    // The destructor calls this too, so a session invalidated explicitly is still counted once.
    if (invalid_) return;
    invalid_ = true;
    ++d_.invalidations_;
    std::erase_if(d_.held_, [&](const FakeVideoDecoder::Held& h) { return h.session == this; });
  }

 private:
  FakeVideoDecoder& d_;
  // An index stays valid when sessions_ grows, where a pointer to the element could dangle.
  const std::size_t index_;  // in d_.sessions_
  const vt::FormatDescription format_;
  const vt::DecompressionOutputCallback callback_;
  void* const context_;
  bool invalid_ = false;
};

// Appends to what is still queued, so successive calls build one longer script.
void FakeVideoDecoder::script(std::initializer_list<Answer> answers) {
  std::lock_guard lock(mutex_);
  answers_.insert(answers_.end(), answers.begin(), answers.end());
}

std::vector<vt::FormatDescription> FakeVideoDecoder::formats() const {
  std::lock_guard lock(mutex_);
  return formats_;
}

std::vector<FakeVideoDecoder::Submission> FakeVideoDecoder::submissions() const {
  std::lock_guard lock(mutex_);
  return submissions_;
}

int FakeVideoDecoder::invalidations() const {
  std::lock_guard lock(mutex_);
  return invalidations_;
}

std::size_t FakeVideoDecoder::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

// Takes the frame out before answering, so it is answered once and later frames move down: after
// release(0), the former frame 1 is at index 0. Answering with `later` counts as a picture, and an
// index past the end returns false.
bool FakeVideoDecoder::release(std::size_t index, Answer as) {
  Held h;
  {
    std::lock_guard lock(mutex_);
    if (index >= held_.size()) return false;
    h = held_[index];
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  answer(h, as == Answer::later ? Answer::picture : as);
  return true;
}

void FakeVideoDecoder::answer(const Held& h, Answer a) const {
  switch (a) {
    case Answer::failed:
      h.callback(h.context, h.frame_id, failed_status, 0, nullptr);
      return;
    case Answer::dropped:
      h.callback(h.context, h.frame_id, vt::kStatusOk, vt::kDecodeInfoFrameDropped, nullptr);
      return;
    case Answer::picture:
    case Answer::later:
      break;
  }
  std::shared_ptr<PixelBuffer> image;
  if (make_picture) {
    image = make_picture(h.format, h.frame_id);
  } else {
    // Both sides are rounded down to even and kept at 2 or more, because NV12 stores chroma at
    // half size: 1919 becomes 1918, and 1 becomes 0 and then 2.
    image = PixelBuffer::create(std::max<std::uint32_t>(h.format.width & ~1u, 2),
                                std::max<std::uint32_t>(h.format.height & ~1u, 2), PixelFormat::nv12_video);
    if (image && image->lock(false)) {
      for (std::size_t p = 0; p < image->plane_count(); ++p) {
        // The same value in both planes gives a uniform mid grey, as 128 is neutral chroma. Whole
        // rows are filled, padding included.
        std::memset(image->mutable_base_address(p), 128, image->bytes_per_row(p) * image->plane_height(p));
      }
      image->unlock();
    }
  }
  h.callback(h.context, h.frame_id, vt::kStatusOk, 0, std::move(image));
}

bool FakeVideoDecoder::hardware_decode_supported(vt::Codec codec) const {
  return codec == vt::Codec::hevc ? hevc_supported : h264_supported;
}

// The size comes from format_width and format_height, not from the parameter sets, whose count
// alone is checked. Only accepted formats are added to formats().
Result<vt::FormatDescription> FakeVideoDecoder::make_format_description(
    vt::Codec codec, std::vector<std::vector<std::uint8_t>> parameter_sets) {
  if (auto ok = vt::check_parameter_set_count(codec, parameter_sets); !ok) return fail(std::move(ok).error());
  std::lock_guard lock(mutex_);
  if (codec == vt::Codec::hevc ? hevc_format_fails : h264_format_fails) {
    return fail("the scripted decoder refuses these parameter sets");
  }
  vt::FormatDescription f{codec, std::move(parameter_sets), format_width, format_height};
  formats_.push_back(f);
  return f;
}

std::int32_t FakeVideoDecoder::create_session(const vt::FormatDescription& format, bool hardware,
                                              vt::DecompressionOutputCallback callback, void* context,
                                              std::unique_ptr<vt::DecompressionSession>& session) {
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    // A refusal leaves `session` untouched and records nothing. The scripted status takes
    // precedence over the codec check.
    if (create_status != 0) return create_status;
    if (!(format.codec == vt::Codec::hevc ? hevc_supported : h264_supported)) return vt::kCouldNotFindVideoDecoderErr;
    // The size before the push is the new entry's index, which the session uses to update its own
    // record.
    index = sessions_.size();
    sessions_.push_back({format, hardware, false});
  }
  session = std::make_unique<FakeDecompressionSession>(*this, index, format, callback, context);
  return vt::kStatusOk;
}

std::vector<FakeVideoDecoder::Session> FakeVideoDecoder::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

}  // namespace qs::platform::fake
