// System-sound capture layer (ScreenCaptureKit's audio-only stream as the
// host's sound source uses it): the shareable displays a content filter is
// made from, and streams that deliver the computer's sound as sample buffers
// holding an audio buffer list of 32-bit float samples — one interleaved
// buffer, or one buffer per channel (planar) — to an audio output handler.
//
// The Linux implementation (platform/linux/pulse_capture.h) records the
// monitor of the default PulseAudio sink; the fake (platform/fake/
// system_audio.h) is scripted by tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/screen_capture.h"

namespace qs::platform {

// One buffer of an audio buffer list: native-endian 32-bit floats.
struct AudioBuffer {
  std::uint32_t channels = 0;
  std::vector<std::uint8_t> data;
};

struct AudioBufferList {
  std::uint32_t reported_count = 0;  // the count the list says it holds
  std::vector<AudioBuffer> buffers;
};

struct AudioSampleBuffer {
  std::optional<AudioBufferList> buffers;  // none: the sample has no buffer list
};

// The settings of an audio-only capture stream.
struct AudioStreamConfiguration {
  std::uint32_t width = 2;  // the stream's picture is not used
  std::uint32_t height = 2;
  std::int64_t min_interval_value = 1;  // 1 s between pictures
  std::int32_t min_interval_timescale = 1;
  bool captures_audio = true;
  std::uint32_t sample_rate = 48000;
  std::uint32_t channel_count = 2;
  bool excludes_current_process_audio = true;
};

using AudioStreamOutput = std::function<void(const AudioSampleBuffer&, OutputType)>;

class AudioStream {
 public:
  // Releasing a running stream stops it first, waiting for the stop.
  virtual ~AudioStream() = default;
  // Registers the audio output handler; fails when the stream refuses it.
  virtual Result<void> add_audio_output(AudioStreamOutput handler) = 0;
  // Starts capturing; the error text is the framework's.
  virtual Result<void> start() = 0;
  // Stops delivery and waits until the stop completed; idempotent.
  virtual void stop() = 0;
};

class SystemAudioCapture {
 public:
  virtual ~SystemAudioCapture() = default;
  // The shareable content's displays; the error text is the framework's.
  virtual Result<std::vector<ShareableDisplay>> shareable_displays() = 0;
  // A stream over a content filter of this display; `stopped` is its
  // delegate's stopped-with-error callback.
  virtual Result<std::unique_ptr<AudioStream>> create_stream(const ShareableDisplay& display,
                                                             const AudioStreamConfiguration& config,
                                                             StreamStopped stopped) = 0;
};

}  // namespace qs::platform
