#include "viewer/macos/window_sink.h"

#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "viewer/media/frame_decode.h"
#include "viewer/media/video_decode.h"
#include "viewer/macos/log_target.h"

namespace qs::viewer::macos {

WindowSink::WindowSink(ControllerOf controller, std::shared_ptr<Sink> window, Presentation* presentation,
                       platform::WindowShell* shell)
    : controller_(std::move(controller)), window_(std::move(window)), presentation_(presentation), shell_(shell) {}

void WindowSink::frame(Frame frame) {
  // The frame id is the access unit's 90 kHz media timestamp.
  const std::optional<int> answer = decode_frame(frame, frame.timestamp);
  if (!answer) return;  // nothing but parameter sets: nothing happens
  last_answer_.store(*answer);
  if (*answer == kDecodeDisplayLayer) {
    // The layer shows the picture itself: received and shown now.
    if (presentation_) presentation_->shown_by_layer(frame.timestamp);
    return;
  }
  if (*answer != kDecodeSubmitted) refused(*answer);
}

void WindowSink::refused(int answer) {
  std::optional<Controller> c = controller_ ? controller_() : std::nullopt;
  if (!c) return;
  if (answer == kDecodeHevcNoFormat && !c->codec_locked->exchange(true)) {
    QS_WARN(kWindowLog, "{}", kHevcFallbackText);
    c->quality->prefer_h264.store(true);
    c->control.send(protocol::ControlMessage{protocol::control::VideoCodec{"h264"}});
    if (c->sink)
      c->sink->status(status::CodecFallback{});
    else
      status(status::CodecFallback{});
  }
  // Every other answer leaves the decoder without a picture until a
  // keyframe comes (no format yet, a codec switch, a refused sample).
  c->keyframe_wanted->store(true);
}

void WindowSink::audio(SharedBytes payload, std::uint16_t lost) {
  if (window_) window_->audio(std::move(payload), lost);
}

void WindowSink::show_local_cursor() {
  if (shell_) shell_->qs_set_cursor(nullptr, 0, true, 0, 0, 0, 0);
}

void WindowSink::status(Status s) {
  if (std::holds_alternative<status::Ended>(s)) {
    if (presentation_) presentation_->stop();
    show_local_cursor();
  }
  if (window_) window_->status(std::move(s));
}

void WindowSink::control(const protocol::ControlMessage& message) {
  if (window_) window_->control(message);
  if (shell_) apply_host_cursor(*shell_, message);
}

bool apply_host_cursor(platform::WindowShell& shell, const protocol::ControlMessage& message) {
  if (const auto* cursor = std::get_if<protocol::control::Cursor>(&message)) {
    // Text that is not canonical Base64 is no image: the visibility still
    // applies and the image before stays.
    std::vector<std::uint8_t> png;
    if (cursor->png) {
      if (auto decoded = base64_decode(*cursor->png)) png = std::move(*decoded);
    }
    shell.qs_set_cursor(png.empty() ? nullptr : png.data(), png.size(), cursor->visible, cursor->hot_x,
                        cursor->hot_y, cursor->width, cursor->height);
    return true;
  }
  if (const auto* config = std::get_if<protocol::control::StreamConfig>(&message)) {
    shell.qs_set_local_cursor(config->local_cursor);
    return true;
  }
  return false;
}

void WindowSink::connect_failed(std::string_view reason) {
  show_local_cursor();
  if (window_) window_->connect_failed(reason);
}

}  // namespace qs::viewer::macos
