// A system-sound capture layer that tests script: the displays it lists (or
// the error it answers), starts that fail a number of times, a refused output
// handler, and streams whose samples and stops-with-error the test delivers.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  friend class FakeAudioStreamHandle;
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
class FakeAudioStream {
 public:
  ShareableDisplay display;
  AudioStreamConfiguration config;

  // Delivers one sample to the output handler when the stream runs.
  bool deliver(const AudioSampleBuffer& sample, OutputType type = OutputType::audio);
  // The framework says the stream stopped with an error.
  void report_stopped(const std::string& error);

  bool started() const { return started_.load(); }
  bool stopped() const { return stopped_.load(); }
  bool released() const { return released_.load(); }

  // Helpers: one interleaved buffer, or one buffer per channel.
  static AudioSampleBuffer interleaved(const std::vector<float>& samples);
  static AudioSampleBuffer planar(const std::vector<float>& left, const std::vector<float>& right);

 private:
  friend class FakeAudioStreamHandle;
  friend class FakeSystemAudio;
  std::mutex mu_;
  AudioStreamOutput output_;
  StreamStopped stopped_cb_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> released_{false};
  bool refuse_output_ = false;
  std::optional<std::string> fail_start_;
};

}  // namespace qs::platform::fake
