// A system-sound capture layer that tests script: the displays it lists (or
// the error it answers), starts that fail a number of times, a refused output
// handler, and streams whose samples and stops-with-error the test delivers.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/scripted_stream.h"
#include "platform/system_audio.h"

namespace qs::platform::fake {

class FakeAudioStream;

class FakeSystemAudio final : public SystemAudioCapture {
 public:
  void set_displays(std::vector<ShareableDisplay> displays);
  void fail_listing(std::optional<std::string> text);
  // The next `count` starts fail with `text`.
  void fail_starts(int count, std::string text);
  void refuse_output(bool refuse) { refuse_output_ = refuse; }

  std::vector<std::shared_ptr<FakeAudioStream>> streams() const;
  std::shared_ptr<FakeAudioStream> last_stream() const;
  int start_attempts() const { return attempts_.load(); }

  Result<std::vector<ShareableDisplay>> shareable_displays() override;
  Result<std::unique_ptr<AudioStream>> create_stream(const ShareableDisplay& display,
                                                     const AudioStreamConfiguration& config,
                                                     StreamStopped stopped) override;

 private:
  mutable std::mutex mu_;
  std::vector<ShareableDisplay> displays_{ShareableDisplay{1, 0, 0, 1920, 1080}};
  std::optional<std::string> listing_error_;
  int failing_starts_ = 0;
  std::string start_error_;
  std::atomic<bool> refuse_output_{false};
  std::atomic<int> attempts_{0};
  std::vector<std::shared_ptr<FakeAudioStream>> streams_;
};

// What a created stream was asked for, and the test's handles on it.
class FakeAudioStream : public ScriptedStream<AudioSampleBuffer, OutputType::audio> {
 public:
  ShareableDisplay display;
  AudioStreamConfiguration config;

  // Helpers: one interleaved buffer, or one buffer per channel.
  static AudioSampleBuffer interleaved(const std::vector<float>& samples);
  static AudioSampleBuffer planar(const std::vector<float>& left, const std::vector<float>& right);
};

}  // namespace qs::platform::fake
