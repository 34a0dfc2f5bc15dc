/*
 * Plays a scripted compression session in memory. Each accepted picture is recorded, takes the
 * next scripted answer, and reaches the output callback on the submitting thread before
 * encode_frame returns, unless the answer is held for emit_held. Sessions only borrow the toolbox
 * that made them, so it must outlive them. Codec, callback and context sit in the toolbox and
 * belong to the session created last. Nothing here takes a lock.
 */
#include "platform/fake/video_toolbox.h"

namespace qs::platform::fake {

class FakeSession final : public vt::CompressionSession {
 public:
  explicit FakeSession(FakeVideoToolbox& vt) : vt_(vt) {}
  ~FakeSession() override { invalidate(); }

  std::int32_t set_property(const std::string& key, const vt::PropertyValue& value) override {
    auto it = vt_.property_status.find(key);
    const std::int32_t st = it == vt_.property_status.end() ? 0 : it->second;
    // Only an accepted value is recorded; a refused one leaves the earlier value in place. A key
    // without a scripted status is accepted.
    if (st == 0) vt_.properties[key] = value;
    return st;
  }
  std::int32_t prepare_to_encode_frames() override { return vt_.prepare_status; }
  std::int32_t encode_frame(std::shared_ptr<PixelBuffer>, vt::Time pts, vt::Time duration,
                            bool force_keyframe) override {
    // A refused submission is not recorded and uses up no scripted answer, so the answers stay
    // lined up with the accepted pictures.
    if (vt_.encode_status != 0) return vt_.encode_status;
    vt_.submissions.push_back({pts, duration, force_keyframe});
    FakeVideoToolbox::Answer a = FakeVideoToolbox::Answer::natural;
    if (!vt_.answers.empty()) {
      a = vt_.answers.front();
      vt_.answers.pop_front();
    }
    vt_.answer(a, force_keyframe);
    return 0;
  }
  std::int32_t complete_frames(std::optional<vt::Time>) override {
    ++vt_.completions;
    return vt_.complete_status;
  }
  void invalidate() override {
    // The destructor calls this again after an explicit invalidate, so the flag keeps the count at
    // one per session.
    if (!invalid_) ++vt_.invalidations;
    invalid_ = true;
  }

 private:
  FakeVideoToolbox& vt_;
  bool invalid_ = false;
};

vt::EncodedSample FakeVideoToolbox::sample(vt::Codec codec, bool keyframe) {
  vt::EncodedSample s;
  s.attachments = std::map<std::string, bool>{{"NotSync", !keyframe}};
  if (codec == vt::Codec::h264) {
    s.parameter_sets = std::vector<std::optional<std::vector<std::uint8_t>>>{
        std::vector<std::uint8_t>{0x67, 0x42, 0xC0, 0x1F}, std::vector<std::uint8_t>{0x68, 0xCE, 0x3C, 0x80}};
    s.data = keyframe ? std::vector<std::uint8_t>{0, 0, 0, 3, 0x65, 0x88, 0x84, 0, 0, 0, 2, 0x65, 0x11}
                      : std::vector<std::uint8_t>{0, 0, 0, 3, 0x41, 0x9A, 0x02};
  } else {
    s.parameter_sets = std::vector<std::optional<std::vector<std::uint8_t>>>{
        std::vector<std::uint8_t>{0x40, 0x01, 0x0C}, std::vector<std::uint8_t>{0x42, 0x01, 0x01},
        std::vector<std::uint8_t>{0x44, 0x01, 0xC1}};
    s.data = keyframe ? std::vector<std::uint8_t>{0, 0, 0, 3, 0x26, 0x01, 0xAF}
                      : std::vector<std::uint8_t>{0, 0, 0, 3, 0x02, 0x01, 0xD0};
  }
  return s;
}

void FakeVideoToolbox::answer(Answer a, bool forced) {
  // Only an emitted picture clears first_, so a dropped or failed start still leads to a keyframe.
  // With answers {dropped} and three unforced pictures, the callback gets no sample, then a
  // keyframe, then a delta.
  if (a == Answer::natural) a = (forced || first_) ? Answer::keyframe : Answer::delta;
  switch (a) {
    case Answer::later:
      held_.push_back(forced);
      return;
    case Answer::keyframe:
    case Answer::delta: {
      first_ = false;
      const vt::EncodedSample s = sample(codec_, a == Answer::keyframe);
      // The sample is a local, so the pointer is good only during the callback, which must copy
      // what it keeps.
      callback_(context_, 0, &s);
      return;
    }
    case Answer::dropped:
      // A drop is status 0 with no sample; only the status tells it from a failure.
      callback_(context_, 0, nullptr);
      return;
    case Answer::failed:
      callback_(context_, failed_status, nullptr);
      return;
    case Answer::natural:
      return;
  }
}

void FakeVideoToolbox::emit_held(Answer as) {
  if (held_.empty()) return;
  const bool forced = held_.front();
  // The entry leaves the queue before it is answered, so answering with later moves it to the
  // back: flags {true, false} become {false, true}.
  held_.pop_front();
  answer(as, forced);
}

std::int32_t FakeVideoToolbox::create_session(std::uint32_t, std::uint32_t, vt::Codec codec,
                                              const std::map<std::string, bool>& encoder_settings,
                                              vt::OutputCallback callback, void* context,
                                              std::unique_ptr<vt::CompressionSession>& session) {
  // Settings are noted before the scripted refusals, so a test also sees the attempts that failed.
  encoder_settings_seen.push_back(encoder_settings);
  if (create_status != 0) return create_status;
  // The key's presence is what counts; a setting of false is refused too.
  if (refuse_low_latency && encoder_settings.count("EnableLowLatencyRateControl")) return -12908;
  codec_ = codec;
  callback_ = callback;
  context_ = context;
  first_ = true;
  session = std::make_unique<FakeSession>(*this);
  return 0;
}

}  // namespace qs::platform::fake
