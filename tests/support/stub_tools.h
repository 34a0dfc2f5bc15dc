// Recording stand-ins for the macOS tools the host runs from PATH
// (launchctl, osascript): shell scripts that append their arguments to a
// log and answer as the test says.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/env_guard.h"
#include "tests/support/temp_folder.h"

namespace qs {

class StubTools {
 public:
  // Puts a bin folder with the stubs first on PATH.
  StubTools(const TempFolder& dir, EnvGuard& env) : dir_(dir) {
    ::mkdir(dir.path("bin").c_str(), 0700);
    const char* path = std::getenv("PATH");
    env.set("PATH", dir.path("bin") + ":" + (path ? path : "/usr/bin:/bin"));
    ::mkdir(dir.path("calls").c_str(), 0700);
    env.set("QS_STUB_CALLS", dir.path("calls"));
  }

  // A stub `name` that records its name and arguments (one file per call,
  // each entry ended by a NUL byte), then runs `body` (shell).
  void add(const std::string& name, const std::string& body) {
    const std::string file = dir_.path("bin/" + name);
    write_file(file,
               "#!/bin/sh\n"
               "n=$(ls \"$QS_STUB_CALLS\" | wc -l)\n"
               "{ printf '%s\\0' \"" + name + "\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } "
               "> \"$QS_STUB_CALLS/$(printf %04d \"$n\")\"\n" +
                   body + "\n");
    ::chmod(file.c_str(), 0700);
  }

  // The recorded calls, each as its argument list (program name first).
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (int i = 0;; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "calls/%04d", i);
      struct stat st {};
      if (::stat(dir_.path(name).c_str(), &st) != 0) break;
      std::vector<std::string> call;
      std::string current;
      for (char c : read_file(dir_.path(name))) {
        if (c == '\0') {
          call.push_back(current);
          current.clear();
        } else {
          current += c;
        }
      }
      out.push_back(call);
    }
    return out;
  }

 private:
  const TempFolder& dir_;
};

}  // namespace qs
