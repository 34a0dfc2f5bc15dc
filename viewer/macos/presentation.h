// The window's presentation of decoded pictures (the App record's queue,
// pacer and refresh state). With even motion on, each picture the decoder
// delivers gets a due time from the pacer and waits in the frame queue; the
// display link, started by the first picture, shows at each refresh the
// newest due picture on the display sink. With even motion off, or when the
// link's refreshes stop arriving (none within 100 ms of the request, or
// none for 100 ms), pictures are shown as they are decoded; the missing
// refreshes are warned about once per process. Every picture is shown and
// released, or released unshown.
//
// Before each picture goes to the display sink, a display layer of the
// decoder's (video_decode.h) that has failed is logged and flushed.
//
// It is the decoder's picture sink: `picture` runs on the decoder's output
// thread, `refresh` on the display link's; the queue, the pacer and the
// refresh request time each have their own lock, never two held at once,
// and the display sink and the hooks are called with none held.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "platform/display_link.h"
#include "platform/display_sink.h"
#include "platform/picture_sink.h"
#include "viewer/macos/frame_queue.h"
#include "viewer/macos/pacing.h"

namespace qs::viewer::macos {

// The warning about missing refreshes was logged.
extern std::atomic<bool> REFRESH_MISSING;

inline constexpr std::string_view kRefreshMissingText =
    "the display's refreshes do not arrive: pictures are shown as they are decoded";

class Presentation final : public platform::PictureSink {
 public:
  using Picture = std::shared_ptr<platform::PixelBuffer>;

  // What the session side learns; each may be empty.
  struct Hooks {
    std::function<void(std::uint32_t frame_id)> received;             // smoothness::received
    std::function<void(Instant when, std::uint32_t frame_id)> shown;  // macos::shown
    std::function<void(std::uint64_t count)> dropped;                 // smoothness::MINUTE's discarded count
    std::function<void()> decode_failed;                              // the session's keyframe request
  };

  // The link and the sink must outlive the presentation; the link is
  // stopped when it goes.
  Presentation(const Clock& clock, platform::DisplayLink& link, platform::DisplaySink& sink, Hooks hooks = {});
  ~Presentation() override;

  // qs_rs_video_decoded.
  void picture(std::uint32_t frame_id, Picture image) override;
  // qs_rs_video_decode_failed.
  void failed(std::uint32_t frame_id, std::int32_t status) override;
  // qs_rs_video_refresh: one display refresh.
  void refresh();
  // A picture the display layer decoded and showed itself: received and
  // shown now.
  void shown_by_layer(std::uint32_t frame_id);
  // The end of a session: the link stops, queued pictures are released
  // unshown and the pacer starts afresh; the next picture starts it again.
  void stop();

  // For tests and statistics.
  std::size_t queued() const;
  std::uint64_t shown() const;
  std::uint64_t skipped() const;
  std::optional<double> delay() const;

 private:
  bool refreshes_arriving(Instant now);
  void show(std::uint32_t frame_id, const Picture& image, Instant now);
  // qs_video_show: a failed display layer is flushed first.
  void put_on_sink(std::uint32_t frame_id, const Picture& image);

  const Clock& clock_;
  platform::DisplayLink& link_;
  platform::DisplaySink& sink_;
  const Hooks hooks_;

  mutable std::mutex queue_mutex_;
  frame_queue::FrameQueue<Picture> queue_;
  mutable std::mutex pacer_mutex_;
  pacing::Pacer pacer_;
  std::mutex request_mutex_;
  std::optional<Instant> refresh_requested_;
  std::atomic<bool> refresh_running_{false};
};

}  // namespace qs::viewer::macos
