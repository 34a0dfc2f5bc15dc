/*
 * Answers virtual display requests line by line, one reply for each, and puts the physical layout
 * back when the loop ends. The display being shown is held in a local across requests, and its
 * presence decides how later ones are answered.
 */
#include "host/display/helper_serve.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "host/display/helper_protocol.h"
#include "host/display/virtual_show.h"

namespace qs::host::display {
namespace {

bool write_line(int fd, const std::string& text) {
  const std::string line = text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes no bytes counts as failure, which avoids looping without progress.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Result<void> serve(int in, int out, platform::DisplayConfig& config, const Waits& waits) {
  LineReader reader(in);
  std::optional<VirtualShow> shown;
  while (auto line = reader.next()) {
    std::string reply;
    // Parsing comes first, so an unreadable line gets the bad request reply even while a display
    // is shown.
    if (auto request = display::parse_request(*line); !request) {
      reply = "error " + request.error().to_string();
    } else if (shown) {
      // One virtual display per helper: the one shown stays.
      reply = "error This helper already shows a virtual display";
    } else if (auto show = display::show_virtual(config, *request, waits); show) {
      // The id is read before show is moved from on the next line.
      reply = fmt::format("ready {}", show->id);
      shown = std::move(*show);
    } else {
      reply = "error " + show.error().to_string();
    }
    if (!write_line(out, reply)) break;
  }
  // Reached however the loop ended, including when the host no longer reads replies.
  if (shown) display::restore_layout(config, std::move(*shown), waits);
  return {};
}

}  // namespace qs::host::display
