// A session window in miniature for the home window's tests: started with
// the argument that hands it a connect link on standard input, it writes
// its arguments and the line it read to <QS_STAND_IN_DIR>/<pid>.txt (the
// name appears once the file is complete), then ends at once when the link
// names a computer called "exits-at-once", else waits for a signal.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  std::string line;
  std::getline(std::cin, line);
  const char* dir = std::getenv("QS_STAND_IN_DIR");
  if (!dir) return 2;
  const std::string base = std::string(dir) + "/" + std::to_string(::getpid());
  {
    FILE* f = std::fopen((base + ".part").c_str(), "w");
    if (!f) return 3;
    for (int i = 1; i < argc; ++i) std::fprintf(f, "arg %s\n", argv[i]);
    std::fprintf(f, "line %s\n", line.c_str());
    std::fclose(f);
  }
  if (std::rename((base + ".part").c_str(), (base + ".txt").c_str()) != 0) return 4;
  if (line.find("exits-at-once") != std::string::npos) return 0;
  for (;;) ::pause();
}
