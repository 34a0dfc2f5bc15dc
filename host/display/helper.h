// The host side of the display helper: a child process of our own program
// (`display-helper`) that owns one virtual display, with its request pipe,
// a reader thread that turns its standard output into reply lines, and one
// that copies its standard error into the host's log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "host/display/display_ops.h"
#include "host/display/mode.h"

namespace qs::host::display {

// How a helper is started: our own executable unless another is named, with
// the parent's environment unless one is given.
struct HelperLaunch {
  std::string executable;
  std::optional<std::vector<std::string>> env;
};

class DisplayHelper {
 public:
  // Starts the helper child with its three standard streams on new pipes.
  static Result<std::unique_ptr<DisplayHelper>> start(const HelperLaunch& launch);
  // Stops it (stop_display_helper) when it is still running.
  ~DisplayHelper();
  DisplayHelper(const DisplayHelper&) = delete;
  DisplayHelper& operator=(const DisplayHelper&) = delete;

  // Writes one line to the helper's standard input.
  Result<void> send(const std::string& line);
  // The next reply line, waiting until `limit` has passed on the waits' clock;
  // "timed out" or "the helper closed its output" otherwise.
  Result<std::string> next_reply(Duration limit, const Waits& waits);
  // Closes the helper's input, gives it 8 s to restore and end, then kills it.
  void stop(const Waits& waits);

  pid_t pid() const { return child_.pid(); }

  struct Replies;

 private:
  DisplayHelper() = default;
  Child child_;
  UniqueFd input_;
  std::shared_ptr<Replies> replies_;
  std::vector<std::thread> readers_;
  bool stopped_ = false;
};

// Stops a helper (if any) and lets it go.
void stop_display_helper(std::unique_ptr<DisplayHelper> helper, const Waits& waits = {});

// The two process-wide words that describe the virtual display in use.
// Points: width << 32 | height. Display: the id and the pixel size (kept
// whole, see host/capture/virtual_display.h).
void publish_virtual_display(std::uint32_t id, const VirtualMode& mode);
void clear_virtual_display();

}  // namespace qs::host::display
