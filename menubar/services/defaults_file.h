// The app's user defaults as a JSON object in a file of the XDG config
// folder ("$XDG_CONFIG_HOME/Quillstone/defaults.json", else
// "$HOME/.config/Quillstone/defaults.json"): read once, written whole and
// privately (temporary file, 0600, rename; the folder 0700) on each change.
// A missing or unreadable file, or one that is not a JSON object, starts
// empty; members that are not text, number or flag are left out.
#pragma once

#include <map>
#include <string>

#include "platform/user_defaults.h"

namespace qs::menubar {

class DefaultsFile final : public platform::UserDefaults {
 public:
  explicit DefaultsFile(std::string path);
  // The path of the app's defaults for this user.
  static std::string default_path();

  std::optional<platform::DefaultsValue> get(std::string_view key) const override;
  Result<void> set(std::string_view key, platform::DefaultsValue value) override;
  Result<void> remove(std::string_view key) override;

 private:
  Result<void> save() const;
  std::string path_;
  std::map<std::string, platform::DefaultsValue, std::less<>> values_;
};

}  // namespace qs::menubar
