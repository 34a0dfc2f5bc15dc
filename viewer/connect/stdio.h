// Signalling over the process's standard streams, for runs without a grant
// or realtime service (the probe): every message the session sends is one
// line "SIGNAL <compact JSON>" on standard output, every line on standard
// input is one message from the host, unsealed and unchecked.
//
// Input lines end at a newline (a carriage return before it is removed);
// lines that do not read as one message are skipped, and so is a line
// longer than 1 MiB, which is never held whole. A standard output that can
// no longer be written (a closed pipe) stops only the writer: later sends
// fail, reading goes on.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/async.h"
#include "base/result.h"
#include "viewer/connect/signal.h"

namespace qs::viewer::signal {

inline constexpr std::size_t kMaxStdinLineBytes = 1 << 20;

struct StdioStreams {
  int in = 0;
  int out = 1;
  // Whether the reader and the writer close their descriptor when they end
  // (pipes of a test; never the process's own streams).
  bool close_when_done = false;
};

// The handle, with the reader thread and the writer task (on `executor`)
// started and detached. Fails with "failed to spawn thread".
Result<Signaling> stdio(asio::any_io_executor executor, StdioStreams streams = {});

// Splits a byte stream into lines, bounded: the reader's line logic, apart
// from the descriptor.
class LineReader {
 public:
  explicit LineReader(std::size_t max_line = kMaxStdinLineBytes) : max_(max_line) {}
  // Feeds bytes; calls `line` for each complete line within the bound (its
  // carriage return before the newline removed).
  template <class F>
  void feed(std::string_view bytes, F&& line) {
    while (!bytes.empty()) {
      const auto nl = bytes.find('\n');
      const std::string_view part = bytes.substr(0, nl);
      if (!skipping_) {
        if (buffer_.size() + part.size() > max_) {
          skipping_ = true;
          buffer_.clear();
        } else {
          buffer_.append(part);
        }
      }
      if (nl == std::string_view::npos) return;
      if (!skipping_) line(finish());
      skipping_ = false;
      buffer_.clear();
      bytes.remove_prefix(nl + 1);
    }
  }
  // At the end of the stream: the last line when it had no newline.
  template <class F>
  void end(F&& line) {
    if (!skipping_ && !buffer_.empty()) line(finish());
    buffer_.clear();
    skipping_ = false;
  }

 private:
  std::string_view finish() {
    std::string_view l(buffer_);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  }
  std::size_t max_;
  std::string buffer_;
  bool skipping_ = false;
};

}  // namespace qs::viewer::signal
