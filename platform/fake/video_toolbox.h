// A compression-session layer that tests script: what creation, each
// property, preparation, submission and completion answer, and what each
// submitted picture comes back as (a keyframe, a delta picture, dropped, a
// failure status, or nothing until the test emits it). Records every call.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/video_toolbox.h"

namespace qs::platform::fake {

class FakeVideoToolbox final : public vt::VideoToolbox {
 public:
  enum class Answer { natural, keyframe, delta, dropped, failed, later };

  struct Submission {
    vt::Time pts;
    vt::Time duration;
    bool force_keyframe = false;
  };

  // ---- script ----
  std::int32_t create_status = 0;
  bool refuse_low_latency = false;           // creation with low latency fails
  std::map<std::string, std::int32_t> property_status;
  std::int32_t prepare_status = 0;
  std::int32_t encode_status = 0;
  std::int32_t complete_status = 0;
  std::int32_t failed_status = -12911;
  std::deque<Answer> answers;                // per submission; natural when empty

  // ---- observation ----
  std::vector<std::map<std::string, bool>> encoder_settings_seen;
  std::map<std::string, vt::PropertyValue> properties;  // the last value of each
  std::vector<Submission> submissions;
  int completions = 0;
  int invalidations = 0;

  // Emits a held ("later") answer for the oldest held submission.
  void emit_held(Answer as);

  std::int32_t create_session(std::uint32_t width, std::uint32_t height, vt::Codec codec,
                              const std::map<std::string, bool>& encoder_settings, vt::OutputCallback callback,
                              void* context, std::unique_ptr<vt::CompressionSession>& session) override;

  // The sample a picture comes back as.
  static vt::EncodedSample sample(vt::Codec codec, bool keyframe);

 private:
  friend class FakeSession;
  void answer(Answer a, bool forced);
  vt::Codec codec_ = vt::Codec::h264;
  vt::OutputCallback callback_ = nullptr;
  void* context_ = nullptr;
  std::deque<bool> held_;  // forced flags of held submissions
  bool first_ = true;
};

}  // namespace qs::platform::fake
