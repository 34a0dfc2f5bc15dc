/*
 * Simulates a registry of output devices in memory: a test adds, plugs and alters devices by uid,
 * while users of the AudioDevices interface query and set them by id. Both sides work on one slot
 * map under one mutex, and the helpers ending in _locked expect the caller to hold it. Unplugging
 * clears a flag and keeps the slot, so a device that comes back has its old id and settings.
 * Successful sets made by id are also logged as text.
 */
#include "platform/fake/audio_devices.h"

#include <fmt/format.h>

namespace qs::platform::fake {

AudioObjectId FakeAudioDevices::add(FakeOutputDevice device) {
  std::lock_guard lock(mu_);
  // Slots are not erased, so size plus one is unused: the first device gets 1, the second 2. If
  // slots could be erased, an id could collide and emplace would drop the new device.
  const AudioObjectId id = static_cast<AudioObjectId>(slots_.size() + 1);
  slots_.emplace(id, Slot{std::move(device)});
  return id;
}

void FakeAudioDevices::set_default(std::optional<std::string> uid) {
  std::lock_guard lock(mu_);
  default_uid_ = std::move(uid);
}

void FakeAudioDevices::unplug(const std::string& uid) {
  std::lock_guard lock(mu_);
  if (auto* s = find_uid_locked(uid)) s->present = false;
}

void FakeAudioDevices::plug(const std::string& uid) {
  std::lock_guard lock(mu_);
  // Walks the slots directly because find_uid_locked skips unplugged devices, the ones wanted
  // here.
  for (auto& [id, s] : slots_) {
    if (s.d.uid == uid) s.present = true;
  }
}

void FakeAudioDevices::refuse_sets(const std::string& uid, bool refuse) {
  std::lock_guard lock(mu_);
  for (auto& [id, s] : slots_) {
    if (s.d.uid == uid) s.refuse = refuse;
  }
}

void FakeAudioDevices::user_set_mute(const std::string& uid, std::uint32_t value) {
  std::lock_guard lock(mu_);
  if (auto* s = find_uid_locked(uid)) s->d.mute = value;
}

void FakeAudioDevices::user_set_volume(const std::string& uid, std::uint32_t element, float value) {
  std::lock_guard lock(mu_);
  // Indexing adds the element when the device lacked it, so this can also give a device a new
  // volume.
  if (auto* s = find_uid_locked(uid)) s->d.volumes[element] = value;
}

FakeOutputDevice FakeAudioDevices::device(const std::string& uid) const {
  std::lock_guard lock(mu_);
  // Unplugged devices are found too; an unknown uid gives a default-constructed device with an
  // empty uid.
  for (const auto& [id, s] : slots_) {
    if (s.d.uid == uid) return s.d;
  }
  return {};
}

std::vector<std::string> FakeAudioDevices::sets() const {
  std::lock_guard lock(mu_);
  return sets_;
}

FakeAudioDevices::Slot* FakeAudioDevices::find_locked(AudioObjectId id) {
  auto it = slots_.find(id);
  if (it == slots_.end() || !it->second.present) return nullptr;
  return &it->second;
}

FakeAudioDevices::Slot* FakeAudioDevices::find_uid_locked(const std::string& uid) {
  for (auto& [id, s] : slots_) {
    if (s.d.uid == uid && s.present) return &s;
  }
  return nullptr;
}

std::optional<AudioObjectId> FakeAudioDevices::default_output_device() {
  std::lock_guard lock(mu_);
  if (!default_uid_) return std::nullopt;
  // The uid is resolved at each query, so unplugging the default gives none and plugging it back
  // restores it without another set_default.
  for (const auto& [id, s] : slots_) {
    if (s.d.uid == *default_uid_ && s.present) return id;
  }
  return std::nullopt;
}

std::optional<std::vector<AudioObjectId>> FakeAudioDevices::devices() {
  std::lock_guard lock(mu_);
  std::vector<AudioObjectId> out;
  for (const auto& [id, s] : slots_) {
    if (s.present) out.push_back(id);
  }
  return out;
}

std::optional<std::string> FakeAudioDevices::device_uid(AudioObjectId device) {
  std::lock_guard lock(mu_);
  if (auto* s = find_locked(device)) return s->d.uid;
  return std::nullopt;
}

bool FakeAudioDevices::mute_settable(AudioObjectId device) {
  std::lock_guard lock(mu_);
  auto* s = find_locked(device);
  return s && s->d.mute && s->d.mute_settable;
}

std::optional<std::uint32_t> FakeAudioDevices::mute(AudioObjectId device) {
  std::lock_guard lock(mu_);
  auto* s = find_locked(device);
  if (!s) return std::nullopt;
  return s->d.mute;
}

bool FakeAudioDevices::set_mute(AudioObjectId device, std::uint32_t value) {
  std::lock_guard lock(mu_);
  auto* s = find_locked(device);
  // The checks come before the change, so a rejected set leaves both the value and the log as they
  // were. mute_settable does not look at the refuse flag, so a switch can report settable and
  // still fail here.
  if (!s || s->refuse || !s->d.mute || !s->d.mute_settable) return false;
  s->d.mute = value;
  sets_.push_back(fmt::format("{} mute={}", s->d.uid, value));
  return true;
}

bool FakeAudioDevices::volume_settable(AudioObjectId device, std::uint32_t element) {
  std::lock_guard lock(mu_);
  auto* s = find_locked(device);
  return s && s->d.volumes.count(element) && !s->d.fixed_volumes.count(element);
}

std::optional<float> FakeAudioDevices::volume(AudioObjectId device, std::uint32_t element) {
  std::lock_guard lock(mu_);
  auto* s = find_locked(device);
  if (!s) return std::nullopt;
  auto it = s->d.volumes.find(element);
  if (it == s->d.volumes.end()) return std::nullopt;
  return it->second;
}

bool FakeAudioDevices::set_volume(AudioObjectId device, std::uint32_t element, float value) {
  std::lock_guard lock(mu_);
  auto* s = find_locked(device);
  if (!s || s->refuse || !s->d.volumes.count(element) || s->d.fixed_volumes.count(element)) return false;
  s->d.volumes[element] = value;
  // Setting element 2 of uid "a" to 0.5 logs "a volm[2]=0.5".
  sets_.push_back(fmt::format("{} volm[{}]={}", s->d.uid, element, value));
  return true;
}

std::optional<std::vector<std::uint32_t>> FakeAudioDevices::output_channels(AudioObjectId device) {
  std::lock_guard lock(mu_);
  auto* s = find_locked(device);
  if (!s) return std::nullopt;
  return s->d.channels;
}

}  // namespace qs::platform::fake
