// An app's user defaults as a JSON object in a file of the XDG config
// folder (the menu-bar app's "$XDG_CONFIG_HOME/Quillstone/defaults.json",
// else "$HOME/.config/Quillstone/defaults.json"; the viewer's
// "viewer-defaults.json" beside it): read once, written whole and
// privately (temporary file, 0600, rename; the folder 0700) on each change.
// A missing or unreadable file, or one that is not a JSON object, starts
// empty; members that are not text, number or flag are left out.
#pragma once

#include <map>
#include <string>

#include "platform/user_defaults.h"

namespace qs::program {

class DefaultsFile final : public platform::UserDefaults {
 public:
  explicit DefaultsFile(std::string path);
  // The path of an app's defaults file named `file` for this user.
  static std::string default_path(std::string_view file = "defaults.json");

  std::optional<platform::DefaultsValue> get(std::string_view key) const override;
  Result<void> set(std::string_view key, platform::DefaultsValue value) override;
  Result<void> remove(std::string_view key) override;

 private:
  Result<void> save() const;
  std::string path_;
  std::map<std::string, platform::DefaultsValue, std::less<>> values_;
};

}  // namespace qs::program
