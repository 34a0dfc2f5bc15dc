// The standard streams of a program's commands, and the rule that a command
// whose output to standard output was lost has failed.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace qs::program {

// Standard streams of a command.
class Console {
 public:
  virtual ~Console() = default;
  // Standard output; flushed after each call.
  virtual void out(std::string_view text) = 0;
  virtual void err(std::string_view text) = 0;
  // One line of standard input without its newline: at most 4096 bytes of
  // UTF-8; anything else gives the empty text.
  virtual std::string read_stdin_line() = 0;
};

// The process's own standard streams. A failed write or flush of standard
// output is remembered (`standard_output_failure`): the entry point then
// reports it and exits with a failure instead of claiming success.
Console& process_console();

// Writes `text` to `stream` and flushes it; a failure of standard output is
// remembered. False when the text was not written whole.
bool write_stream(std::FILE* stream, std::string_view text);
// The errno of the first failed write or flush of standard output, if any.
std::optional<int> standard_output_failure();
// The exit status after a final flush of standard output: `status` when all
// output was written, else (with a line on standard error) a failure, since
// a command whose output was lost has not done its job.
int checked_exit_status(int status);

// Reads one line of at most 4096 bytes from `fd` (the newline not counted).
std::string read_line_from(int fd);

}  // namespace qs::program
