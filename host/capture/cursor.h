// Cursor sampling and visibility: one sample of the system pointer (image as
// PNG, hot spot, size, visibility), with the rendered image kept while the
// window server's cursor seed stays the same, and a typing heuristic that
// tells a pointer hidden by typing (shown again by a later pointer movement)
// from one hidden by an application.
//
// The state is process-wide (`capture::process_state()`); tests build their
// own `CursorState` over a fake pointer and a virtual clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "host/input/thread.h"
#include "platform/cursor.h"

namespace qs::host::capture {

// Recent injected input, written by the input thread (its `cursor`
// signals): times are milliseconds since the input base instant plus 1;
// 0 = none.
using InputActivity = input::CursorSignals;

struct CursorSample {
  std::optional<std::vector<std::uint8_t>> png;  // absent when `id` is the caller's last id
  double hot_x = 0, hot_y = 0;
  double width = 0, height = 0;  // points
  std::uint64_t id = 0;
  bool visible = true;
};

// SipHash-1-3 with both keys 0 over the length (u64, little-endian) and the bytes.
std::uint64_t image_id(const std::vector<std::uint8_t>& png);

class CursorState {
 public:
  CursorState(platform::CursorSource& source, Clock& clock);

  InputActivity& activity() { return *activity_; }
  // The signals the input thread writes (`InputServices::cursor`): its
  // pointer and key activity and its held buttons reach the typing
  // heuristic through them.
  std::shared_ptr<InputActivity> input_signals() const { return activity_; }
  // The pointer's location in global desktop points, or none.
  std::optional<platform::PointerLocation> location();
  // Milliseconds since the input base plus 1 (the unit of InputActivity).
  std::uint64_t input_now() const;

  std::optional<CursorSample> sample_job(std::optional<std::uint64_t> last_id);
  bool note_cursor_visible(bool system_visible);
  void reset_visibility();
  bool pointer_visible();

 private:
  enum class Seen { visible, hidden, unknown };
  enum class Cause { none, typing, application };
  struct Cache {
    std::uint32_t seed = 0;
    std::vector<std::uint8_t> png;
    double hot_x = 0, hot_y = 0, width = 0, height = 0;
    std::uint64_t id = 0;
  };
  struct Drawn {
    std::vector<std::uint8_t> png;
    double hot_x = 0, hot_y = 0, width = 0, height = 0;
  };
  std::optional<Drawn> draw();

  platform::CursorSource& source_;
  Clock& clock_;
  const Instant input_base_;
  const Instant cursor_base_;
  const std::shared_ptr<InputActivity> activity_;
  std::mutex visibility_mutex_;
  Seen previous_ = Seen::unknown;
  Cause cause_ = Cause::none;
  bool keep_visible_ = false;
  std::mutex cache_mutex_;
  std::optional<Cache> cache_;
  std::atomic<std::uint64_t> stamp_{0};  // bits 0–62: ms since the cursor base + 1; bit 63: hidden
};

// Links the input thread to `state`: the thread's pointer and key activity
// and its held buttons reach the typing heuristic, and the thread asks the
// state whether the pointer is visible (a hidden pointer moves by deltas
// from a virtual position). `state` must outlive the thread.
void link_input_thread(input::InputServices& services, CursorState& state);

// The process's state over the X11 pointer and the real clock.
CursorState& process_state();
std::optional<CursorSample> sample_job(std::optional<std::uint64_t> last_id);
void reset_visibility();
bool pointer_visible();
// session::pointer_location_job (blocking): where the system pointer is.
std::optional<platform::PointerLocation> pointer_location_job();

}  // namespace qs::host::capture
