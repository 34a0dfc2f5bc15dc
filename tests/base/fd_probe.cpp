// Test helper started as a child: prints its open descriptors (one line,
// space-separated), whether SIGPIPE is ignored, and copies what it reads on
// descriptor 3 to descriptor 4 when both are open.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 2;
  std::string list;
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == dirfd(d)) continue;
    list += (list.empty() ? "" : " ") + std::to_string(fd);
  }
  closedir(d);
  struct sigaction sa {};
  sigaction(SIGPIPE, nullptr, &sa);
  std::printf("fds: %s\nsigpipe: %s\n", list.c_str(), sa.sa_handler == SIG_IGN ? "ignored" : "default");
  std::fflush(stdout);
  char buf[256];
  ssize_t n;
  while ((n = read(3, buf, sizeof buf)) > 0) (void)!write(4, buf, static_cast<size_t>(n));
  return 0;
}
