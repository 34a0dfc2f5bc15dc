// Output-device registry (CoreAudio's device properties as speaker mute uses
// them): the default output device, the device list, each device's UID, its
// mute switch on the main element and its volume scalar on the main element
// or on channels 1..N, and its output channel layout.
//
// The Linux implementation (platform/linux/pulse_devices.h) answers for the
// sinks of a PulseAudio server; the fake (platform/fake/audio_devices.h) is an
// in-memory registry that tests script.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qs::platform {

using AudioObjectId = std::uint32_t;

class AudioDevices {
 public:
  virtual ~AudioDevices() = default;

  // The default output device; none (or 0) when there is none.
  virtual std::optional<AudioObjectId> default_output_device() = 0;
  // Every device, in the registry's order; none when the list cannot be read.
  virtual std::optional<std::vector<AudioObjectId>> devices() = 0;
  // The device's UID as raw bytes (the caller checks them).
  virtual std::optional<std::string> device_uid(AudioObjectId device) = 0;

  // The mute switch of the main element (element 0).
  virtual bool mute_settable(AudioObjectId device) = 0;
  virtual std::optional<std::uint32_t> mute(AudioObjectId device) = 0;
  virtual bool set_mute(AudioObjectId device, std::uint32_t value) = 0;

  // The volume scalar (0.0 to 1.0) of element 0 (main) or a channel 1..N.
  virtual bool volume_settable(AudioObjectId device, std::uint32_t element) = 0;
  virtual std::optional<float> volume(AudioObjectId device, std::uint32_t element) = 0;
  virtual bool set_volume(AudioObjectId device, std::uint32_t element, float value) = 0;

  // The output stream configuration: the channel count of each buffer.
  virtual std::optional<std::vector<std::uint32_t>> output_channels(AudioObjectId device) = 0;
};

}  // namespace qs::platform
