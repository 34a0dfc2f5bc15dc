// Audio output layer (the audio output library over CoreAudio as the
// viewer's playback uses it): the default output device, its identifier,
// its supported output configuration ranges and default configuration, and
// output streams of interleaved 32-bit float samples with a render callback
// and an error callback.
//
// The Linux implementation (platform/linux/pulse_output.h) plays on the
// default PulseAudio sink; the fake (platform/fake/audio_output.h) has
// scripted devices whose streams the test pulls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace qs::platform {

// The kinds of stream error the library reports.
enum class AudioErrorKind : std::uint8_t {
  DeviceBusy,
  DeviceChanged,
  DeviceNotAvailable,
  HostUnavailable,
  InvalidInput,
  PermissionDenied,
  RealtimeDenied,
  ResourceExhausted,
  StreamInvalidated,
  UnsupportedConfiguration,
  UnsupportedOperation,
  Xrun,  // buffer under- or overrun
  BackendError,
  Other,
};

struct AudioError {
  AudioErrorKind kind = AudioErrorKind::Other;
  std::string text;
};

enum class SampleFormat : std::uint8_t { I16, I32, F32, Other };

// One supported output configuration range.
struct OutputRange {
  SampleFormat format = SampleFormat::F32;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  std::uint16_t channels = 0;
};

// A stream's configuration: 32-bit float samples, interleaved.
struct OutputConfig {
  std::uint16_t channels = 2;
  std::uint32_t rate = 48000;
  std::optional<std::uint32_t> buffer_frames;  // none: the device's default buffer
  friend bool operator==(const OutputConfig&, const OutputConfig&) = default;
};

// Fills one buffer of interleaved samples (frames × channels). Runs on the
// library's audio thread; it must not block for long or allocate.
using RenderCallback = std::function<void(std::span<float> out)>;
// Runs on a library thread when the stream fails or glitches.
using ErrorCallback = std::function<void(const AudioError& error)>;

// A built stream; destroying it closes it (no callback runs afterwards).
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual Result<void> start() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual Result<std::string> identifier() = 0;
  virtual Result<std::vector<OutputRange>> output_ranges() = 0;
  // The default output configuration (channels and rate).
  virtual Result<OutputConfig> default_output() = 0;
  virtual Result<std::unique_ptr<OutputStream>> build(const OutputConfig& config, RenderCallback render,
                                                     ErrorCallback error) = 0;
};

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // The default output device of the default host; none when there is none.
  virtual std::shared_ptr<AudioDevice> default_device() = 0;
};

}  // namespace qs::platform
