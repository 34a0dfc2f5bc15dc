// A session window in miniature for the home window's tests: started with
// the argument that hands it a connect link on standard input, it writes
// its arguments, its open descriptors with what they lead to, and the line
// it read to <QS_STAND_IN_DIR>/<pid>.txt (the name appears once the file is
// complete), then ends at once when the link names a computer called
// "exits-at-once", else waits for a signal.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

// "fd N → target" for each open descriptor but the listing's own.
std::string descriptors() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return "no descriptor list\n";
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || std::stoi(name) == ::dirfd(dir)) continue;
    char target[512] = {};
    const ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    const std::string what = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
    // Standard input is a pipe whose number differs from run to run.
    out += "fd " + name + " " + (what.rfind("pipe:", 0) == 0 ? "pipe" : what) + "\n";
  }
  ::closedir(dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string fds = descriptors();
  std::string line;
  std::getline(std::cin, line);
  const char* dir = std::getenv("QS_STAND_IN_DIR");
  if (!dir) return 2;
  const std::string base = std::string(dir) + "/" + std::to_string(::getpid());
  {
    FILE* f = std::fopen((base + ".part").c_str(), "w");
    if (!f) return 3;
    for (int i = 1; i < argc; ++i) std::fprintf(f, "arg %s\n", argv[i]);
    std::fputs(fds.c_str(), f);
    std::fprintf(f, "line %s\n", line.c_str());
    std::fclose(f);
  }
  if (std::rename((base + ".part").c_str(), (base + ".txt").c_str()) != 0) return 4;
  if (line.find("exits-at-once") != std::string::npos) return 0;
  for (;;) ::pause();
}
