// System-sound capture over PulseAudio: a stream records the monitor source
// of the server's default sink (what the computer plays) as 32-bit float
// interleaved samples at the configured rate and channel count, and hands
// each read fragment to the audio output handler on the PulseAudio main
// loop's thread as a one-buffer audio buffer list.
//
// There is no display to filter by: the listing answers one display so that
// a content filter can be made. The host's own sound is not excluded (a
// monitor source carries everything the sink plays).
#pragma once

#include <string>

#include "platform/system_audio.h"

namespace qs::platform::linux_impl {

class PulseCapture final : public SystemAudioCapture {
 public:
  // `server`: PULSE_SERVER or the default when empty.
  explicit PulseCapture(std::string server = {}) : server_(std::move(server)) {}

  Result<std::vector<ShareableDisplay>> shareable_displays() override;
  Result<std::unique_ptr<AudioStream>> create_stream(const ShareableDisplay& display,
                                                     const AudioStreamConfiguration& config,
                                                     StreamStopped stopped) override;

 private:
  std::string server_;
};

// The process's capture layer (the default PulseAudio server).
PulseCapture& pulse_capture();

}  // namespace qs::platform::linux_impl
