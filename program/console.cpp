/*
 * Passes a command's text to the standard streams and keeps the first standard output error in one
 * process-wide atomic. write_stream records a failure when it happens, and checked_exit_status
 * turns it into the exit status, so that call belongs after the last output.
 */
#include "program/console.h"

#include <atomic>
#include <cerrno>
#include <unistd.h>

#include "base/error.h"
#include "base/utf8.h"

namespace qs::program {
namespace {

std::atomic<int> output_failure{0};

class ProcessConsole final : public Console {
 public:
  void out(std::string_view text) override { write_stream(stdout, text); }
  void err(std::string_view text) override { write_stream(stderr, text); }
  std::string read_stdin_line() override { return read_line_from(STDIN_FILENO); }
};

}  // namespace

bool write_stream(std::FILE* stream, std::string_view text) {
  // Cleared so that an older error is not recorded as this one's; a failure that sets no errno
  // counts as EIO.
  errno = 0;
  const bool whole = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  const bool flushed = std::fflush(stream) == 0;
  if (whole && flushed) return true;
  if (stream == stdout) {
    int expected = 0;
    // Succeeds only while the value is still 0: after ENOSPC, a later EPIPE changes nothing.
    output_failure.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
  }
  return false;
}

std::optional<int> standard_output_failure() {
  if (std::fflush(stdout) != 0) {
    int expected = 0;
    output_failure.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
  }
  const int e = output_failure.load();
  return e ? std::optional<int>(e) : std::nullopt;
}

int checked_exit_status(int status) {
  const auto failure = standard_output_failure();
  if (!failure) return status;
  write_stream(stderr, "Error: could not write to standard output: " + errno_text(*failure) + "\n");
  // A failing status is kept: 0 becomes 1, but 3 stays 3.
  return status == 0 ? 1 : status;
}

Console& process_console() {
  static ProcessConsole console;
  return console;
}

std::string read_line_from(int fd) {
  constexpr std::size_t kMax = 4096;
  std::string line;
  char ch;
  // Lets a 4097th byte in, so that a line of exactly 4096 passes and a longer one is noticed.
  while (line.size() <= kMax) {
    // Reading single bytes leaves whatever follows the newline for the next reader of `fd`.
    const ssize_t n = ::read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0 || ch == '\n') break;
    line += ch;
  }
  if (line.size() > kMax || !is_valid_utf8(line)) return {};
  return line;
}

}  // namespace qs::program
