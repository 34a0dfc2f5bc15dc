// An in-memory output-device registry that tests script: devices with or
// without a settable mute switch, per-element volumes, a default output,
// unplugging and plugging back, refused sets, and the user's own changes.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio_devices.h"

namespace qs::platform::fake {

struct FakeOutputDevice {
  std::string uid;
  std::optional<std::uint32_t> mute;              // none: no mute switch
  bool mute_settable = true;
  std::map<std::uint32_t, float> volumes;         // element → volume
  std::set<std::uint32_t> fixed_volumes;          // elements whose volume is not settable
  std::vector<std::uint32_t> channels{2};         // channels per output buffer
};

class FakeAudioDevices final : public AudioDevices {
 public:
  // Adds a device (plugged in) and returns its id (ids start at 1).
  AudioObjectId add(FakeOutputDevice device);
  void set_default(std::optional<std::string> uid);
  void unplug(const std::string& uid);
  void plug(const std::string& uid);
  // Sets on this device fail (or succeed again).
  void refuse_sets(const std::string& uid, bool refuse);
  // The user changes the device (not counted as a set by the host).
  void user_set_mute(const std::string& uid, std::uint32_t value);
  void user_set_volume(const std::string& uid, std::uint32_t element, float value);

  FakeOutputDevice device(const std::string& uid) const;
  // Successful sets by the host, in order: "uid mute=1", "uid volm[2]=0".
  std::vector<std::string> sets() const;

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

 private:
  struct Slot {
    FakeOutputDevice d;
    bool present = true;
    bool refuse = false;
  };
  Slot* find_locked(AudioObjectId id);
  Slot* find_uid_locked(const std::string& uid);

  mutable std::mutex mu_;
  std::map<AudioObjectId, Slot> slots_;
  std::optional<std::string> default_uid_;
  std::vector<std::string> sets_;
};

}  // namespace qs::platform::fake
