#include "viewer/macos/window_sink.h"

#include <utility>

#include "base/log.h"
#include "viewer/media/frame_decode.h"
#include "viewer/media/video_decode.h"
#include "viewer/macos/log_target.h"

namespace qs::viewer::macos {

WindowSink::WindowSink(ControllerOf controller, std::shared_ptr<Sink> window, Presentation* presentation)
    : controller_(std::move(controller)), window_(std::move(window)), presentation_(presentation) {}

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

void WindowSink::status(Status s) {
  if (presentation_ && std::holds_alternative<status::Ended>(s)) presentation_->stop();
  if (window_) window_->status(std::move(s));
}

void WindowSink::control(const protocol::ControlMessage& message) {
  if (window_) window_->control(message);
}

void WindowSink::connect_failed(std::string_view reason) {
  if (window_) window_->connect_failed(reason);
}

}  // namespace qs::viewer::macos
