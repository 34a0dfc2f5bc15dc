// The output-device registry over PulseAudio sinks: a device is a sink (its
// id the sink index + 1, its UID the sink name), the default output is the
// server's default sink, the mute switch is the sink's mute, element 0 is the
// sink's overall volume and elements 1..N its channel volumes (linear, 1.0 =
// the sink's normal volume; an amplified sink reads as out of range).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/audio_devices.h"

namespace qs::platform::linux_impl {

class PulseConnection;

class PulseDevices final : public AudioDevices {
 public:
  // Connects on first use to `server` (PULSE_SERVER or the default when
  // empty), and again after the connection failed.
  explicit PulseDevices(std::string server = {});
  ~PulseDevices() override;

  std::optional<AudioObjectId> default_output_device() override;
  std::optional<std::vector<AudioObjectId>> devices() override;
  std::optional<std::string> device_uid(AudioObjectId device) override;
  bool mute_settable(AudioObjectId device) override;
  std::optional<std::uint32_t> mute(AudioObjectId device) override;
  bool set_mute(AudioObjectId device, std::uint32_t value) override;
  bool volume_settable(AudioObjectId device, std::uint32_t element) override;
  std::optional<float> volume(AudioObjectId device, std::uint32_t element) override;
  bool set_volume(AudioObjectId device, std::uint32_t element, float value) override;
  std::optional<std::vector<std::uint32_t>> output_channels(AudioObjectId device) override;

  struct Sink;

 private:
  PulseConnection* connection();
  std::optional<std::vector<Sink>> sinks();
  std::optional<Sink> sink(AudioObjectId device);

  std::mutex mu_;
  std::string server_;
  std::unique_ptr<PulseConnection> conn_;
};

// The process's registry (the default PulseAudio server).
PulseDevices& pulse_devices();

}  // namespace qs::platform::linux_impl
