/*
 * Keeps an app's settings in a map that is filled from the file once, at construction. Lookups are
 * answered from the map alone, while each change rewrites the whole file through save and is
 * undone in the map when that fails.
 */
#include "program/defaults_file.h"

#include "base/env.h"
#include "base/files.h"
#include "protocol/json/wire.h"

namespace qs::program {
namespace {

constexpr std::uint64_t kMaxDefaultsBytes = 1u << 20;

}  // namespace

std::string DefaultsFile::default_path(std::string_view file) {
  auto base = env_value("XDG_CONFIG_HOME");
  // Only the HOME branch gets "/.config": XDG_CONFIG_HOME=/x gives /x/Quillstone/defaults.json,
  // HOME=/home/u gives /home/u/.config/Quillstone/defaults.json.
  std::string folder = base && !base->empty() ? *base : env_value("HOME").value_or(".") + "/.config";
  return folder + "/Quillstone/" + std::string(file);
}

DefaultsFile::DefaultsFile(std::string path) : path_(std::move(path)) {
  auto text = read_whole_file(path_, kMaxDefaultsBytes);
  if (!text) return;
  auto value = protocol::parse_value(*text);
  if (!value || !value->is_object()) return;
  // Numbers are held as doubles, so whole numbers beyond 2^53 may lose digits. Members skipped
  // here, such as arrays or null, also vanish from the file at the next save, which writes only
  // the map.
  for (const auto& [key, v] : value->items()) {
    if (v.is_string()) values_[key] = v.get_ref<const std::string&>();
    else if (v.is_boolean()) values_[key] = v.get_ref<const bool&>();
    else if (v.is_number_float()) values_[key] = v.get_ref<const double&>();
    else if (v.is_number_integer()) values_[key] = static_cast<double>(v.get_ref<const std::int64_t&>());
    else if (v.is_number_unsigned()) values_[key] = static_cast<double>(v.get_ref<const std::uint64_t&>());
  }
}

std::optional<platform::DefaultsValue> DefaultsFile::get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Result<void> DefaultsFile::set(std::string_view key, platform::DefaultsValue value) {
  // The copy lets a failed save put the map back, so that get does not report a value that was not
  // stored.
  auto before = values_;
  values_[std::string(key)] = std::move(value);
  auto saved = save();
  if (!saved) values_ = std::move(before);
  return saved;
}

Result<void> DefaultsFile::remove(std::string_view key) {
  auto it = values_.find(key);
  // Removing an absent key succeeds without touching the file.
  if (it == values_.end()) return {};
  auto before = values_;
  values_.erase(it);
  auto saved = save();
  if (!saved) values_ = std::move(before);
  return saved;
}

Result<void> DefaultsFile::save() const {
  protocol::JsonValue object = protocol::JsonValue::object();
  for (const auto& [key, v] : values_) std::visit([&](const auto& x) { object[key] = x; }, v);
  auto written = create_folders(parent_folder(path_), 0700);
  // Runs only once the folder exists; either step's error ends in the same message.
  if (written) written = write_private_file(path_, object.dump());
  if (!written) return fail(written.error().context("cannot save the app's settings"));
  return {};
}

}  // namespace qs::program
