// The presentation queue of decoded pictures: each waits with its due time
// until a display refresh shows it. A refresh shows the newest picture that
// is due (the older due ones are discarded) or, when the display refreshes
// at least three quarters as often as pictures come, one due within half a
// refresh. The queue holds at most `max` pictures; pushing more discards
// the oldest. The owner locks it; discarded pictures are handed back to be
// released outside the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "viewer/macos/log_target.h"

namespace qs::viewer::frame_queue {

inline constexpr std::string_view kLogTarget = macos::kWindowLog;

template <class P>
struct Queued {
  Instant due{};
  P picture{};
  std::uint32_t id = 0;
};

// One refresh step: the pictures to discard and the one to show, if any.
template <class P>
struct Refresh {
  std::vector<Queued<P>> discard;
  std::optional<Queued<P>> show;
};

inline double ms_between(Instant from, Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

template <class P>
class FrameQueue {
 public:
  std::deque<Queued<P>> items;
  std::optional<std::uint32_t> last_id;
  std::optional<Instant> last_refresh;
  std::size_t max = 8;
  double refresh_ms = 1000.0 / 60;
  double frame_ms = 1000.0 / 60;
  std::uint64_t shown = 0;
  std::uint64_t skipped = 0;
  std::uint64_t logged_shown = 0;
  std::uint64_t logged_skipped = 0;
  std::optional<Instant> last_log;

  // Appends `q`; answers the pictures discarded to keep `max`.
  std::vector<Queued<P>> push(Queued<P> q) {
    if (last_id) {
      const double dt = static_cast<std::int32_t>(q.id - *last_id) / 90.0;
      if (dt > 1 && dt < 100) frame_ms = 0.1 * dt + 0.9 * frame_ms;
    }
    last_id = q.id;
    items.push_back(std::move(q));
    std::vector<Queued<P>> discard;
    while (items.size() > max) {
      discard.push_back(std::move(items.front()));
      items.pop_front();
    }
    skipped += discard.size();
    return discard;
  }

  // One display refresh at `now`.
  Refresh<P> refresh(Instant now) {
    if (last_refresh) {
      const double dt = ms_between(*last_refresh, now);
      if (dt > 1 && dt < 50) refresh_ms = 0.1 * dt + 0.9 * refresh_ms;
    }
    last_refresh = now;
    std::size_t due = 0;
    while (due < items.size() && items[due].due <= now) ++due;
    Refresh<P> r;
    for (std::size_t i = 1; i < due; ++i) {
      r.discard.push_back(std::move(items.front()));
      items.pop_front();
    }
    const Instant deadline =
        refresh_ms >= 0.75 * frame_ms
            ? now + std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(refresh_ms / 2))
            : now;
    if (!items.empty() && (due >= 1 || items.front().due <= deadline)) {
      r.show = std::move(items.front());
      items.pop_front();
      ++shown;
    }
    skipped += r.discard.size();
    if (!last_log) {
      last_log = now;
    } else if (now - *last_log >= std::chrono::seconds(60)) {
      const std::uint64_t s = shown - logged_shown, k = skipped - logged_skipped;
      logged_shown = shown;
      logged_skipped = skipped;
      last_log = now;
      if (s != 0) {
        QS_INFO(kLogTarget,
                "even motion, last minute: {} pictures shown at the display's refresh, {} skipped for newer "
                "pictures or to keep the decoded queue bounded",
                s, k);
      }
    }
    return r;
  }

  // Takes out every queued picture and forgets the last id.
  std::vector<Queued<P>> clear() {
    last_id.reset();
    std::vector<Queued<P>> out(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    items.clear();
    return out;
  }
};

}  // namespace qs::viewer::frame_queue
