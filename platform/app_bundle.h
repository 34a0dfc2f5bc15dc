// The app's own bundle: where the menu-bar app finds the host agent and the
// viewer, and its version. The bundle is always the one the running
// executable sits in ("<bundle>/Contents/MacOS/<program>"); there is no
// override. Linux (platform/linux/): found from /proc/self/exe, the version
// from "<bundle>/Contents/version"; the fake names a folder a test laid out.
#pragma once

#include <string>

namespace qs::platform {

class AppBundle {
 public:
  virtual ~AppBundle() = default;
  // The bundle folder, without a final "/".
  virtual std::string root() const = 0;
  // The bundle's short version text, empty when it has none.
  virtual std::string short_version() const = 0;
};

// The host agent inside the bundle; never one found on a search path.
inline std::string host_program(const AppBundle& bundle) {
  return bundle.root() + "/Contents/MacOS/quillstone-host";
}

}  // namespace qs::platform
