/*
 * Plays the system-sound service for tests: it lists scripted displays, creates streams that share
 * ownership with a handle, and builds the sample buffers a test delivers. create_stream() decides
 * there and then whether the stream's start will fail, and start() on the handle reports it. The
 * test reaches the same stream through streams() or last_stream(), even after the handle is gone.
 */
#include "platform/fake/system_audio.h"

#include <cstring>

namespace qs::platform::fake {

// The stream the capture holds.
class FakeAudioStreamHandle final : public AudioStream {
 public:
  explicit FakeAudioStreamHandle(std::shared_ptr<FakeAudioStream> s) : s_(std::move(s)) {}
  // Clears the handler and the stop callback, so the test's deliver() returns false and
  // report_stopped() does nothing from here on.
  ~FakeAudioStreamHandle() override { s_->release(); }
  Result<void> add_audio_output(AudioStreamOutput handler) override {
    return s_->attach_output(std::move(handler), "the stream refused the audio output handler");
  }
  Result<void> start() override { return s_->start(); }
  void stop() override { s_->stop(); }

 private:
  std::shared_ptr<FakeAudioStream> s_;
};

namespace {
AudioBuffer float_buffer(const std::vector<float>& v, std::uint32_t channels) {
  AudioBuffer b;
  b.channels = channels;
  b.data.resize(v.size() * sizeof(float));
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (!v.empty()) std::memcpy(b.data.data(), v.data(), b.data.size());
  return b;
}
}  // namespace

// Samples alternate left and right in one two-channel buffer: four floats make two frames and 16
// bytes. An odd count is not rejected.
AudioSampleBuffer FakeAudioStream::interleaved(const std::vector<float>& samples) {
  AudioBufferList list;
  list.buffers.push_back(float_buffer(samples, 2));
  list.reported_count = 1;
  return AudioSampleBuffer{std::move(list)};
}

// The two channels are not checked for equal length, so a test can also build a lopsided list.
AudioSampleBuffer FakeAudioStream::planar(const std::vector<float>& left, const std::vector<float>& right) {
  AudioBufferList list;
  list.buffers.push_back(float_buffer(left, 1));
  list.buffers.push_back(float_buffer(right, 1));
  list.reported_count = 2;
  return AudioSampleBuffer{std::move(list)};
}

void FakeSystemAudio::set_displays(std::vector<ShareableDisplay> displays) {
  std::lock_guard lock(mu_);
  displays_ = std::move(displays);
}

// nullopt ends the failure; set_displays() does not.
void FakeSystemAudio::fail_listing(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  listing_error_ = std::move(text);
}

void FakeSystemAudio::fail_starts(int count, std::string text) {
  std::lock_guard lock(mu_);
  failing_starts_ = count;
  start_error_ = std::move(text);
}

std::vector<std::shared_ptr<FakeAudioStream>> FakeSystemAudio::streams() const {
  std::lock_guard lock(mu_);
  return streams_;
}

std::shared_ptr<FakeAudioStream> FakeSystemAudio::last_stream() const {
  std::lock_guard lock(mu_);
  return streams_.empty() ? nullptr : streams_.back();
}

Result<std::vector<ShareableDisplay>> FakeSystemAudio::shareable_displays() {
  std::lock_guard lock(mu_);
  if (listing_error_) return fail(*listing_error_);
  return displays_;
}

Result<std::unique_ptr<AudioStream>> FakeSystemAudio::create_stream(const ShareableDisplay& display,
                                                                    const AudioStreamConfiguration& config,
                                                                    StreamStopped stopped) {
  ++attempts_;
  auto s = std::make_shared<FakeAudioStream>();
  s->display = display;
  s->config = config;
  std::optional<std::string> fail_start;
  {
    std::lock_guard lock(mu_);
    // One scripted failure is used up per stream created, not per start() call. After
    // fail_starts(2, text) the first two streams refuse every start() and the third one starts.
    if (failing_starts_ > 0) {
      --failing_starts_;
      fail_start = start_error_;
    }
    s->script(std::move(stopped), refuse_output_, std::move(fail_start));
    streams_.push_back(s);
  }
  return std::unique_ptr<AudioStream>(std::make_unique<FakeAudioStreamHandle>(s));
}

}  // namespace qs::platform::fake
