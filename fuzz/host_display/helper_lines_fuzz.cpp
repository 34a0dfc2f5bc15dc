// The display-helper line protocol: any bytes on a helper's standard input
// (or a host's reply pipe) are read as lines; every line is either a request
// within bounds whose line reads back the same, or "bad request" with the
// line; every reply line is a display id or an error. Never a crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/display/helper_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pipe = qs::make_pipe();
  if (!pipe) return 0;
  // Small inputs fit the pipe's buffer: write all, then read the lines back.
  if (size > 60000) return 0;
  if (size && ::write(pipe->write.get(), data, size) != static_cast<ssize_t>(size)) return 0;
  pipe->write.reset();
  qs::host::display::LineReader reader(pipe->read.get());
  while (auto line = reader.next()) {
    if (line->find('\n') != std::string::npos) std::abort();
    auto request = qs::host::display::parse_request(*line);
    if (request) {
      if (request->width == 0 || request->width > qs::host::display::kMaxRequestPoints) std::abort();
      if (request->height == 0 || request->height > qs::host::display::kMaxRequestPoints) std::abort();
      auto again = qs::host::display::parse_request(qs::host::display::request_line(*request));
      if (!again || !(*again == *request)) std::abort();
    } else if (request.error().to_string() != "bad request " + *line) {
      std::abort();
    }
    (void)qs::host::display::parse_reply(*line);
    (void)qs::host::display::split_words(*line);
  }
  return 0;
}
