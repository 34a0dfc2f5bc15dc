// qs-window-server SOCKET: serves the fake window server on SOCKET until its
// standard input ends; prints "ready" once it listens.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "tools/window-server/window_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: qs-window-server SOCKET\n", stderr);
    return 2;
  }
  auto server = qs::tools::WindowServer::listen(argv[1]);
  if (!server) {
    std::fprintf(stderr, "qs-window-server: %s\n", server.error().to_string().c_str());
    return 1;
  }
  std::thread serving([&] { (*server)->run(); });
  std::puts("ready");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  (*server)->stop();
  serving.join();
  ::unlink(argv[1]);
  return 0;
}
