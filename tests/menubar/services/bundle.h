// A temporary app bundle for the menu-bar app's tests: "Contents/MacOS/
// quillstone-host" is a link to the fake host (or the real one), whose
// scenario and record files sit next to it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fake/app_bundle.h"
#include "tests/support/temp_folder.h"

namespace qs::menubar::bundle_test {

// A `status --json` answer of a linked computer with signalling settings.
inline constexpr const char* kLinkedStatus =
    R"({"version":"0.1.87-macos","apiBase":"https://api.quillstone.app","logPath":"/tmp/host.log",)"
    R"("paired":true,"signalingConfigured":true,"deviceId":"dev-1","accountEmail":"ada@example.com"})";

class TestBundle {
 public:
  explicit TestBundle(const std::string& host = QS_FAKE_HOST) : bundle_(folder_.path("Quillstone.app")) {
    std::filesystem::create_directories(macos());
    std::filesystem::create_symlink(host, macos() + "/quillstone-host");
  }
  std::string macos() const { return bundle_.root() + "/Contents/MacOS"; }
  const platform::fake::FolderBundle& bundle() const { return bundle_; }
  std::string path(const std::string& name) const { return folder_.path(name); }

  void scenario(const std::string& text) const { std::ofstream(macos() + "/scenario", std::ios::trunc) << text; }

  // One map per run of the fake host, in order.
  std::vector<std::map<std::string, std::string>> records() const {
    std::vector<std::map<std::string, std::string>> out;
    std::ifstream in(macos() + "/record");
    std::string line;
    while (std::getline(in, line)) {
      std::map<std::string, std::string> r;
      std::stringstream fields(line);
      std::string field;
      while (std::getline(fields, field, '\t')) {
        auto eq = field.find('=');
        r[field.substr(0, eq)] = eq == std::string::npos ? "" : field.substr(eq + 1);
      }
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  TempFolder folder_;
  platform::fake::FolderBundle bundle_;
};

}  // namespace qs::menubar::bundle_test
