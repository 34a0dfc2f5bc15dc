// An audio output layer that tests script: devices with a given identifier,
// rate, channel count and supported range; a default device that switches
// or goes away; builds that fail or refuse a fixed buffer; and streams whose
// render callback the test runs on its own thread with `pull` and whose
// error callback it calls with `inject`.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_output.h"

namespace qs::platform::fake {

class FakeAudioOutput;

// What a built stream looked like and whether it still runs.
struct FakeStreamRecord {
  std::string device;
  OutputConfig config;
  bool started = false;
  bool closed = false;
  RenderCallback render;
  ErrorCallback error;
};

class FakeAudioDevice final : public AudioDevice {
 public:
  struct Script {
    std::optional<std::string> id;  // none: reading it fails
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    bool f32_range = true;             // lists an f32 range at exactly `rate`
    bool refuse_fixed_buffer = false;  // builds with a fixed buffer fail
    int failing_builds = 0;            // this many builds fail outright
    bool failing_start = false;
  };

  FakeAudioDevice(FakeAudioOutput& owner, Script script) : owner_(owner), script_(std::move(script)) {}
  void set_failing_builds(int n);

  Result<std::string> identifier() override;
  Result<std::vector<OutputRange>> output_ranges() override;
  Result<OutputConfig> default_output() override;
  Result<std::unique_ptr<OutputStream>> build(const OutputConfig& config, RenderCallback render,
                                             ErrorCallback error) override;

 private:
  FakeAudioOutput& owner_;
  std::mutex mutex_;
  Script script_;
};

class FakeAudioOutput final : public AudioOutput {
 public:
  std::shared_ptr<FakeAudioDevice> add_device(FakeAudioDevice::Script script);
  // None: no output device at all.
  void set_default(std::shared_ptr<FakeAudioDevice> device);

  std::shared_ptr<AudioDevice> default_device() override;

  // Every stream built so far, oldest first.
  std::vector<std::shared_ptr<FakeStreamRecord>> streams() const;
  int builds_attempted() const { return builds_.load(); }
  // How often the default device was asked for (once per device check).
  int queries() const { return queries_.load(); }
  // The configurations of every build attempt, refused ones included.
  std::vector<OutputConfig> attempts() const;

  // Runs the render callback of the newest started, open stream for
  // `frames` frames on this thread; empty when there is none.
  std::vector<float> pull(std::size_t frames);
  // Runs the render callback of a given stream (even a closed one's is not
  // run: closed streams get no callbacks).
  std::vector<float> pull(const std::shared_ptr<FakeStreamRecord>& stream, std::size_t frames);
  // Calls the newest open stream's error callback.
  bool inject(AudioErrorKind kind, std::string text);

 private:
  friend class FakeAudioDevice;
  friend class FakeOutputStream;
  void record_attempt(const OutputConfig& config);
  std::shared_ptr<FakeStreamRecord> newest_open() const;

  mutable std::mutex mutex_;
  // Held while a callback runs, so that closing a stream waits for it.
  mutable std::recursive_mutex callbacks_;
  std::vector<std::shared_ptr<FakeAudioDevice>> devices_;
  std::shared_ptr<FakeAudioDevice> default_;
  std::vector<std::shared_ptr<FakeStreamRecord>> streams_;
  std::vector<OutputConfig> attempts_;
  std::atomic<int> builds_{0};
  std::atomic<int> queries_{0};
};

}  // namespace qs::platform::fake
