// The display-helper line protocol between the host agent and its own
// `display-helper` child. All text is UTF-8, every line ends with "\n".
//
//   host -> helper (standard input), one request per helper:
//     WIDTH SP HEIGHT SP REFRESH SP HIDPI LF      e.g. "1920 1080 59.94 1\n"
//     WIDTH, HEIGHT  decimal u32 points (an optional leading "+" is read)
//     REFRESH        shortest decimal that reads back the same; 60 not 60.0
//     HIDPI          "1" for two pixels per point; any other word is off
//   helper -> host (standard output), one reply per request, flushed at once:
//     "ready ID"              the virtual display is shown; ID decimal u32
//     "error bad request L"   the request line L could not be read
//     "error TEXT"            the request failed; TEXT with its causes
//
// The helper reads words split at runs of any Unicode white space and
// accepts "\r\n" line endings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/result.h"
#include "host/display/mode.h"

namespace qs::host::display {

// Sizes a request may carry (points; the pixel size is at most twice this).
inline constexpr std::uint32_t kMaxRequestPoints = 16384;

// The request line for `mode`, without the line ending.
std::string request_line(const VirtualMode& mode);
// Reads a request line (without its ending); the error is "bad request {line}".
Result<VirtualMode> parse_request(std::string_view line);
// A decimal u32 with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text);
// The display id of a "ready" reply, or the error the reply stands for.
Result<std::uint32_t> parse_reply(std::string_view line);

// Reads lines from a descriptor through an 8 KiB buffer. `next` gives a line
// without its "\n" or "\r\n", or nothing at end of input, at a read error or
// at a line that is not UTF-8 (the reader is then finished).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next();

 private:
  int fd_;
  bool done_ = false;
  std::string buffer_;
};

// The text without ASCII white space at either end.
std::string_view trim(std::string_view text);

// Splits a line at runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view line);

}  // namespace qs::host::display
