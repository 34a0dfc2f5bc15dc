// A decompression-session layer that tests script: whether each codec
// decodes, whether a format can be made from parameter sets (per codec),
// what session creation and each submission answer, and what each taken
// frame comes back as (a picture, a failure status, dropped, or held until
// the test releases it, in any order it likes). Records every format,
// session and submission. Answers come on the thread that submits or
// releases them. It never reads the parameter sets: a format's size is the
// scripted one.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/video_decoder.h"

namespace qs::platform::fake {

class FakeVideoDecoder final : public vt::VideoDecoder {
 public:
  enum class Answer { picture, failed, dropped, later };

  struct Submission {
    std::vector<std::uint8_t> sample;
    std::uint32_t frame_id = 0;
    std::uint32_t flags = 0;
    bool asynchronous() const { return (flags & vt::kDecodeFrameEnableAsynchronousDecompression) != 0; }
  };

  struct Session {
    vt::FormatDescription format;
    bool hardware = false;
    bool real_time = false;
  };

  // ---- script (set before use) ----
  bool h264_supported = true;
  bool hevc_supported = true;
  bool h264_format_fails = false;            // make_format_description refuses H.264 sets
  bool hevc_format_fails = false;            // ... and H.265 sets
  std::uint32_t format_width = 640;          // the size every format announces
  std::uint32_t format_height = 360;
  std::int32_t create_status = 0;
  std::int32_t decode_status = 0;            // non-zero: every submission is refused with it
  std::int32_t failed_status = vt::kVideoDecoderBadDataErr;
  // The picture a frame comes back as; by default a mid-grey '420v' buffer
  // of the format's size.
  std::function<std::shared_ptr<PixelBuffer>(const vt::FormatDescription&, std::uint32_t frame_id)> make_picture;

  // Per taken frame, in order; `picture` when empty.
  void script(std::initializer_list<Answer> answers);

  // ---- observation ----
  std::vector<vt::FormatDescription> formats() const;  // every format made
  std::vector<Session> sessions() const;               // every session created
  std::vector<Submission> submissions() const;
  int invalidations() const;
  std::size_t held() const;

  // Answers the held frame at `index` (0 = the oldest still held) as `as`;
  // false when there is none.
  bool release(std::size_t index, Answer as = Answer::picture);

  bool hardware_decode_supported(vt::Codec codec) const override;
  Result<vt::FormatDescription> make_format_description(vt::Codec codec,
                                                        std::vector<std::vector<std::uint8_t>> parameter_sets) override;
  std::int32_t create_session(const vt::FormatDescription& format, bool hardware,
                              vt::DecompressionOutputCallback callback, void* context,
                              std::unique_ptr<vt::DecompressionSession>& session) override;

 private:
  friend class FakeDecompressionSession;
  struct Held {
    const void* session = nullptr;
    vt::FormatDescription format;
    vt::DecompressionOutputCallback callback = nullptr;
    void* context = nullptr;
    std::uint32_t frame_id = 0;
  };
  void answer(const Held& h, Answer a) const;

  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<vt::FormatDescription> formats_;
  std::vector<Session> sessions_;
  std::vector<Submission> submissions_;
  int invalidations_ = 0;
  std::deque<Held> held_;
};

}  // namespace qs::platform::fake
