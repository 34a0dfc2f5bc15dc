// Audio output over PulseAudio: the default sink is the default output
// device (followed through the server's change notifications), its name is
// the device identifier and its sample format, rate and channel count are
// its one supported range. Streams are playback streams of 32-bit float
// samples on that sink; their render callback runs on the PulseAudio main
// loop's thread, filling the buffer the server hands out.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/audio_output.h"

namespace qs::platform::linux_impl {

class PulseConnection;

class PulseOutput final : public AudioOutput {
 public:
  // `server`: PULSE_SERVER or the default when empty. The connection is made
  // on first use and again after it is lost.
  explicit PulseOutput(std::string server = {});
  ~PulseOutput() override;

  std::shared_ptr<AudioDevice> default_device() override;

  struct State;

 private:
  std::string server_;
  std::mutex mutex_;
  std::shared_ptr<PulseConnection> conn_;
  std::shared_ptr<State> state_;
};

}  // namespace qs::platform::linux_impl
