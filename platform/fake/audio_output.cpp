/*
 * Stands in for an audio device and its streams without playing sound: build hands out a stream
 * and files a shared record of it with the owner, and a test drives the callbacks in that record
 * through pull and inject. The record outlives its stream, so it can be inspected after closing.
 * Callbacks run under callbacks_, while mutex_ guards the owner's lists and the records in them.
 * Where both are held, callbacks_ is taken first; reversing that could deadlock.
 */
#include "platform/fake/audio_output.h"

namespace qs::platform::fake {

class FakeOutputStream final : public OutputStream {
 public:
  FakeOutputStream(FakeAudioOutput& owner, std::shared_ptr<FakeStreamRecord> record, bool failing_start)
      : owner_(owner), record_(std::move(record)), failing_start_(failing_start) {}
  ~FakeOutputStream() override {
    // Waits for a running pull or inject to finish, so neither runs a callback of this stream once
    // destruction is over.
    std::lock_guard callbacks(owner_.callbacks_);
    std::lock_guard lock(owner_.mutex_);
    record_->closed = true;
    record_->render = nullptr;
    record_->error = nullptr;
  }
  Result<void> start() override {
    // A failed start leaves started false, so newest_open passes over this stream.
    if (failing_start_) return fail("the device refused to start");
    std::lock_guard lock(owner_.mutex_);
    record_->started = true;
    return {};
  }

 private:
  FakeAudioOutput& owner_;
  std::shared_ptr<FakeStreamRecord> record_;
  bool failing_start_;
};

void FakeAudioDevice::set_failing_builds(int n) {
  std::lock_guard lock(mutex_);
  script_.failing_builds = n;
}

Result<std::string> FakeAudioDevice::identifier() {
  std::lock_guard lock(mutex_);
  if (!script_.id) return fail("the device has no identifier");
  return *script_.id;
}

Result<std::vector<OutputRange>> FakeAudioDevice::output_ranges() {
  std::lock_guard lock(mutex_);
  std::vector<OutputRange> ranges;
  // An integer range first, which a player looking for f32 must pass over.
  ranges.push_back({SampleFormat::I16, 8000, 192000, script_.channels});
  if (script_.f32_range) ranges.push_back({SampleFormat::F32, script_.rate, script_.rate, script_.channels});
  return ranges;
}

Result<OutputConfig> FakeAudioDevice::default_output() {
  std::lock_guard lock(mutex_);
  return OutputConfig{script_.channels, script_.rate, std::nullopt};
}

Result<std::unique_ptr<OutputStream>> FakeAudioDevice::build(const OutputConfig& config, RenderCallback render,
                                                            ErrorCallback error) {
  // Recorded before the checks, so refused builds show up in the attempts as well.
  owner_.record_attempt(config);
  bool failing_start = false;
  std::string id;
  {
    std::lock_guard lock(mutex_);
    // Busy failures come first and are used up one per build: with failing_builds 1 and a refused
    // fixed buffer, the first build reports busy and the second the buffer size.
    if (script_.failing_builds > 0) {
      --script_.failing_builds;
      return fail("the device is busy");
    }
    if (script_.refuse_fixed_buffer && config.buffer_frames) return fail("buffer size not supported");
    failing_start = script_.failing_start;
    id = script_.id.value_or("");
  }
  auto record = std::make_shared<FakeStreamRecord>();
  record->device = id;
  record->config = config;
  record->render = std::move(render);
  record->error = std::move(error);
  {
    std::lock_guard lock(owner_.mutex_);
    owner_.streams_.push_back(record);
  }
  return std::unique_ptr<OutputStream>(std::make_unique<FakeOutputStream>(owner_, record, failing_start));
}

std::shared_ptr<FakeAudioDevice> FakeAudioOutput::add_device(FakeAudioDevice::Script script) {
  auto d = std::make_shared<FakeAudioDevice>(*this, std::move(script));
  std::lock_guard lock(mutex_);
  devices_.push_back(d);
  return d;
}

void FakeAudioOutput::set_default(std::shared_ptr<FakeAudioDevice> device) {
  std::lock_guard lock(mutex_);
  default_ = std::move(device);
}

std::shared_ptr<AudioDevice> FakeAudioOutput::default_device() {
  std::lock_guard lock(mutex_);
  ++queries_;
  return default_;
}

std::vector<std::shared_ptr<FakeStreamRecord>> FakeAudioOutput::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::vector<OutputConfig> FakeAudioOutput::attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

void FakeAudioOutput::record_attempt(const OutputConfig& config) {
  ++builds_;
  std::lock_guard lock(mutex_);
  attempts_.push_back(config);
}

std::shared_ptr<FakeStreamRecord> FakeAudioOutput::newest_open() const {
  std::lock_guard lock(mutex_);
  // Searches from the back because streams are appended as they are built, so the latest one
  // started and not closed wins.
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    if ((*it)->started && !(*it)->closed) return *it;
  }
  return nullptr;
}

std::vector<float> FakeAudioOutput::pull(std::size_t frames) {
  auto stream = newest_open();
  if (!stream) return {};
  return pull(stream, frames);
}

std::vector<float> FakeAudioOutput::pull(const std::shared_ptr<FakeStreamRecord>& stream, std::size_t frames) {
  std::lock_guard callbacks(callbacks_);
  RenderCallback render;
  std::uint16_t channels = 0;
  {
    std::lock_guard lock(mutex_);
    // Checked under the locks because the stream may have closed since newest_open returned it.
    if (stream->closed || !stream->render) return {};
    render = stream->render;
    channels = stream->config.channels;
  }
  // Prefilled so that samples the callback leaves unwritten show up as -7; 480 frames of 2
  // channels make 960 samples.
  std::vector<float> out(frames * channels, -7.0f);
  // Runs on a copy with mutex_ released, so the callback can use methods that take that mutex.
  render(out);
  return out;
}

bool FakeAudioOutput::inject(AudioErrorKind kind, std::string text) {
  std::lock_guard callbacks(callbacks_);
  // newest_open locks mutex_ itself, so it is called before that mutex is taken here; holding
  // callbacks_ keeps the stream from closing in between.
  auto stream = newest_open();
  if (!stream) return false;
  ErrorCallback error;
  {
    std::lock_guard lock(mutex_);
    error = stream->error;
  }
  if (!error) return false;
  error(AudioError{kind, std::move(text)});
  return true;
}

}  // namespace qs::platform::fake
