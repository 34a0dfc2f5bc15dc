/*
 * Routes each decoded picture either through the pacer and the frame queue, to be shown by a later
 * display refresh, or straight to the sink. The way is chosen anew for each picture from the even
 * motion setting and the age of the last refresh. picture() starts the link on demand; stop()
 * clears the running mark so that a later picture can start it again.
 */
#include "viewer/macos/presentation.h"

#include <limits>
#include <vector>

#include "base/log.h"
#include "viewer/media/video_decode.h"

namespace qs::viewer::macos {

std::atomic<bool> REFRESH_MISSING{false};

namespace {

constexpr auto kRefreshWait = std::chrono::milliseconds(100);

}  // namespace

Presentation::Presentation(const Clock& clock, platform::DisplayLink& link, platform::DisplaySink& sink, Hooks hooks)
    : clock_(clock), link_(link), sink_(sink), hooks_(std::move(hooks)), pacer_(clock.now()) {}

// The link's callback holds this, so the link must stop before the members go.
Presentation::~Presentation() { link_.stop(); }

bool Presentation::refreshes_arriving(Instant now) {
  {
    std::lock_guard lock(request_mutex_);
    // Before a request, or in its first 100 ms, a lack of refreshes proves nothing and counts as
    // arriving.
    if (!refresh_requested_ || now - *refresh_requested_ <= kRefreshWait) return true;
  }
  std::lock_guard lock(queue_mutex_);
  return queue_.last_refresh && now - *queue_.last_refresh < kRefreshWait;
}

void Presentation::show(std::uint32_t frame_id, const Picture& image, Instant now) {
  put_on_sink(frame_id, image);
  if (hooks_.shown) hooks_.shown(now, frame_id);
}

void Presentation::put_on_sink(std::uint32_t frame_id, const Picture& image) {
  recover_failed_display_layer();
  sink_.show(frame_id, image);
}

void Presentation::picture(std::uint32_t frame_id, Picture image) {
  const Instant now = clock_.now();
  if (hooks_.received) hooks_.received(frame_id);
  const bool arriving = refreshes_arriving(now);
  const bool even = pacing::EVEN.load();
  if (arriving && even) {
    if (!refresh_running_.exchange(true)) {
      {
        std::lock_guard lock(request_mutex_);
        refresh_requested_ = now;
      }
      // A failed start is only logged: the running mark stays set, and later pictures go straight
      // to the sink once refreshes count as missing.
      if (!link_.start([this] { refresh(); })) QS_DEBUG(frame_queue::kLogTarget, "no display link");
    }
    Instant due;
    {
      std::lock_guard lock(pacer_mutex_);
      due = pacer_.due(frame_id, now);
    }
    std::vector<frame_queue::Queued<Picture>> discard;
    {
      std::lock_guard lock(queue_mutex_);
      // A picture already past its due time is queued as due now.
      discard = queue_.push({std::max(due, now), std::move(image), frame_id});
    }
    if (!discard.empty() && hooks_.dropped) hooks_.dropped(discard.size());
    return;  // the discarded pictures are released here
  }
  if (!arriving && even && !REFRESH_MISSING.exchange(true)) QS_WARN(frame_queue::kLogTarget, "{}", kRefreshMissingText);
  {
    // Declared outside the lock's scope, so the pictures are released after the mutex is free.
    // Emptying the queue keeps a later refresh from showing an older picture over this one.
    std::vector<frame_queue::Queued<Picture>> unshown;
    {
      std::lock_guard lock(queue_mutex_);
      unshown = queue_.clear();
    }
  }
  {
    std::lock_guard lock(pacer_mutex_);
    pacer_.reset();
  }
  put_on_sink(frame_id, image);
  pacing::EXTRA_US = std::numeric_limits<std::uint64_t>::max();
  if (hooks_.shown) hooks_.shown(now, frame_id);
}

void Presentation::shown_by_layer(std::uint32_t frame_id) {
  const Instant now = clock_.now();
  if (hooks_.received) hooks_.received(frame_id);
  if (hooks_.shown) hooks_.shown(now, frame_id);
}

void Presentation::failed(std::uint32_t, std::int32_t) {
  if (hooks_.decode_failed) hooks_.decode_failed();
}

void Presentation::refresh() {
  const Instant now = clock_.now();
  frame_queue::Refresh<Picture> r;
  {
    std::lock_guard lock(queue_mutex_);
    r = queue_.refresh(now);
  }
  if (!r.discard.empty() && hooks_.dropped) hooks_.dropped(r.discard.size());
  r.discard.clear();
  if (r.show) show(r.show->id, r.show->picture, now);
}

void Presentation::stop() {
  {
    std::lock_guard lock(request_mutex_);
    // With the old time left in place, a picture of the next session could find refreshes missing
    // and bypass the queue, and the link would not be started again.
    refresh_requested_.reset();
  }
  if (refresh_running_.exchange(false)) link_.stop();
  {
    std::vector<frame_queue::Queued<Picture>> unshown;
    {
      std::lock_guard lock(queue_mutex_);
      unshown = queue_.clear();
    }
  }
  std::lock_guard lock(pacer_mutex_);
  pacer_.reset();
}

std::size_t Presentation::queued() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.items.size();
}

std::uint64_t Presentation::shown() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.shown;
}

std::uint64_t Presentation::skipped() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.skipped;
}

std::optional<double> Presentation::delay() const {
  std::lock_guard lock(pacer_mutex_);
  return pacer_.delay();
}

}  // namespace qs::viewer::macos
