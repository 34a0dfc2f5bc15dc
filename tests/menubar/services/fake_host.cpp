// A stand-in for quillstone-host in a temporary app bundle. It behaves as
// the file "scenario" next to it says, per command (the arguments joined
// with spaces, or "*" for any):
//
//   [status --json]
//   out=text          a line for standard output ("\n" in the text is a line feed)
//   err=text          a line for standard error
//   raw_out=text      text for standard output, no line feed added
//   out_bytes=N       N bytes on standard output (err_bytes=N: on standard error)
//   read_stdin=1      read standard input to its end first (it is recorded)
//   wait_stdin_eof=1  wait for the end of standard input, then exit
//   close_stdin=1     close standard input unread (before anything else)
//   wait_signal=1     run until SIGINT or SIGTERM (then exit 0)
//   ignore_int=1 / ignore_term=1   ignore that signal
//   note_signals=1    SIGINT and SIGTERM only noted, each as a line ("INT",
//                     "TERM") in the file "signals" next to it
//   grandchild=1      leave a process behind that keeps the output pipes open
//   sleep_ms=N        sleep before exiting
//   exit=N            the exit status
//
// Every run appends one line to "record" next to it: its pid, start time (ms of
// the monotonic clock), arguments, `QUILLSTONE_*` variables, the standard
// input it read and the descriptors open above 2.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile sig_atomic_t g_signalled = 0;
void on_signal(int) { g_signalled = 1; }
int g_signals_file = -1;
void note_signal(int sig) {
  const char* line = sig == SIGINT ? "INT\n" : "TERM\n";
  (void)!::write(g_signals_file, line, sig == SIGINT ? 4 : 5);
}

std::string folder_of(const std::string& path) {
  auto cut = path.rfind('/');
  return cut == std::string::npos ? "." : path.substr(0, cut);
}

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string open_fds() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) out += (out.empty() ? "" : ",") + std::to_string(fd);
  }
  ::closedir(d);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = folder_of(argv[0]);
  std::string command;
  for (int i = 1; i < argc; ++i) command += (i > 1 ? " " : "") + std::string(argv[i]);

  // The scenario: the section of this command, else "*".
  std::vector<std::pair<std::string, std::string>> steps;
  {
    std::ifstream in(dir + "/scenario");
    std::string line, section;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> sections;
    while (std::getline(in, line)) {
      if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
        section = line.substr(1, line.size() - 2);
        continue;
      }
      auto eq = line.find('=');
      if (eq != std::string::npos) sections[section].push_back({line.substr(0, eq), unescape(line.substr(eq + 1))});
    }
    steps = sections.count(command) ? sections[command] : sections["*"];
  }
  std::map<std::string, std::string> flags;
  for (const auto& [k, v] : steps) flags[k] = v;

  if (flags.count("note_signals")) {
    g_signals_file = ::open((dir + "/signals").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::signal(SIGINT, note_signal);
    ::signal(SIGTERM, note_signal);
  } else if (flags.count("ignore_int")) ::signal(SIGINT, SIG_IGN);
  else ::signal(SIGINT, on_signal);
  if (flags.count("note_signals")) {
  } else if (flags.count("ignore_term")) ::signal(SIGTERM, SIG_IGN);
  else if (flags.count("wait_signal")) ::signal(SIGTERM, on_signal);

  if (flags.count("close_stdin")) ::close(0);
  std::string input;
  if (flags.count("read_stdin") || flags.count("wait_stdin_eof")) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) break;
      input.append(buf, static_cast<std::size_t>(n));
    }
  }
  {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    std::ostringstream rec;
    rec << "pid=" << ::getpid() << "\tstart_ms=" << (ts.tv_sec * 1000 + ts.tv_nsec / 1000000) << "\targs=" << command;
    for (const char* name : {"QUILLSTONE_SUPERVISED", "QUILLSTONE_PADS"}) {
      const char* v = std::getenv(name);
      rec << "\t" << name << "=" << (v ? v : "(unset)");
    }
    std::string shown;
    for (char c : input) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    rec << "\tstdin=" << shown << "\tfds=" << open_fds() << "\n";
    std::ofstream(dir + "/record", std::ios::app) << rec.str();
  }

  for (const auto& [k, v] : steps) {
    if (k == "out") write_all(1, v + "\n");
    else if (k == "raw_out") write_all(1, v);
    else if (k == "err") write_all(2, v + "\n");
    else if (k == "out_bytes") write_all(1, std::string(std::stoul(v), 'o'));
    else if (k == "err_bytes") write_all(2, std::string(std::stoul(v), 'e'));
    else if (k == "grandchild") {
      if (::fork() == 0) {
        ::setsid();
        std::this_thread::sleep_for(std::chrono::seconds(30));
        _exit(0);
      }
    }
  }
  if (flags.count("wait_signal")) {
    while (!g_signalled) ::pause();
    return 0;
  }
  if (flags.count("sleep_ms")) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stol(flags["sleep_ms"]));
    while (std::chrono::steady_clock::now() < until && !g_signalled)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return flags.count("exit") ? std::stoi(flags["exit"]) : 0;
}
