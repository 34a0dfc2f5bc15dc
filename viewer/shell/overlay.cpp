/*
 * Turns session status events into the overlay's two texts. Connection events set or clear the
 * notice while statistics rewrite the line, so the line stays current even when a notice covers
 * it.
 */
#include "viewer/shell/overlay.h"

#include <fmt/format.h>

namespace qs::viewer::ui {

namespace {

std::string millis(const std::optional<double>& ms) { return ms ? fmt::format("{:.1f} ms", *ms) : "–"; }

}  // namespace

void Overlay::status(const Status& status) {
  if (std::holds_alternative<Status::Connecting>(status) || std::holds_alternative<Status::Answered>(status)) {
    notice = fmt::format("Connecting to {}…", name);
  } else if (std::holds_alternative<Status::Connected>(status)) {
    notice.reset();
  } else if (std::holds_alternative<Status::Reconnecting>(status)) {
    notice = "Connection lost – reconnecting…";
  } else if (const auto* ended = std::get_if<Status::Ended>(&status)) {
    notice = "Session ended: " + ended->reason;
  } else if (const auto* stats = std::get_if<Status::Stats>(&status)) {
    const VideoStats& v = stats->stats;
    // A rate of 12500 kbps reads as 12.5 Mbit/s, and the computer's name fills in until an encoder
    // is reported.
    line = fmt::format(
        "{} fps · {:.1f} Mbit/s · RTT {} · host {} · {}{}\nlost {} · dropped frames {} · repaired by FEC {}", v.fps,
        v.kbps / 1000.0, millis(v.rtt_ms), millis(v.host_frame_age_ms), encoder.empty() ? name : encoder,
        fec ? fmt::format(" · FEC {} %", *fec) : "", v.losses, v.frames_dropped, v.fec_recovered);
  }
}

std::optional<std::string> Overlay::shown() const {
  if (notice) return notice;
  // Before the first statistics the line is empty, so a visible overlay returns an empty text
  // rather than none.
  if (visible) return line;
  return std::nullopt;
}

}  // namespace qs::viewer::ui
