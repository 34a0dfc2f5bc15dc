/*
 * Turns the viewer's settings into stream targets within the session's options, and passes live
 * changes of quality, codec and monitor to the host. The setters update the shared state before
 * they queue a message, because ControlState::on_open builds its opening messages from that state
 * and drops a quality message queued earlier.
 */
#include <algorithm>
#include <cstdint>
#include <limits>

#include "viewer/exchange/exchange.h"
#include "viewer/session/state.h"

namespace qs::viewer {

// The setting is in Mbit/s; a limit beyond the u32 range of kbit/s stays a
// limit, the largest one (which limits nothing a session could reach).
std::optional<std::uint32_t> Preferences::bandwidth_of(const JsonValue* v) {
  if (!v) return std::nullopt;
  std::uint64_t mbits = 0;
  // Non-negative whole numbers count, whether stored signed or unsigned; negative numbers,
  // fractions and other types mean no limit.
  if (v->is_number_unsigned()) {
    mbits = v->get<std::uint64_t>();
  } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    mbits = static_cast<std::uint64_t>(v->get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  constexpr std::uint64_t kMaxKbps = std::numeric_limits<std::uint32_t>::max();
  // Compared before multiplying, so the product cannot overflow: 20 gives 20000, 4294967 gives
  // 4294967000, and 4294968 gives the u32 maximum.
  return static_cast<std::uint32_t>(mbits > kMaxKbps / 1000 ? kMaxKbps : mbits * 1000);
}

Preferences Preferences::from_viewer(const Viewer& viewer) {
  Preferences p;
  p.bandwidth = bandwidth_of(viewer.find("bandwidth"));
  p.resolution = viewer.resolution();
  p.fps = viewer.fps();
  const JsonValue* priority = viewer.find("priority");
  // Smoothness is the default: a missing priority, one that is not a string or an unfamiliar word
  // leaves it on.
  p.smoothness = !(priority && priority->is_string() && priority->get_ref<const std::string&>() == "quality");
  const JsonValue* mute = viewer.find("muteHost");
  p.mute_host = mute && mute->is_boolean() ? mute->get<bool>() : true;
  return p;
}

std::uint32_t preferred_height(const Options& options, const Preferences& p) {
  // With auto_height 1080 and max_height 1440, Native gives 1440, a chosen 2160 is cut to 1440,
  // and Auto gives 1080.
  const std::uint32_t top = std::max(options.auto_height, options.max_height);
  switch (p.resolution.kind) {
    case Resolution::Kind::Native: return top;
    case Resolution::Kind::Height: return std::min(p.resolution.height, top);
    case Resolution::Kind::Auto: break;
  }
  return options.auto_height;
}

std::uint32_t preferred_fps(const Options& options, const Preferences& p) {
  const std::uint32_t fps = std::min(p.fps, options.max_fps);
  return fps == 0 ? 1 : fps;
}

void Controller::set_preferences(const Preferences& p) {
  {
    std::lock_guard lock(quality->preferences_lock);
    quality->preferences = p;
  }
  const std::uint32_t new_height = preferred_height(options, p);
  const std::uint32_t fps = preferred_fps(options, p);
  const std::uint32_t cap = p.bandwidth.value_or(kUnknownCell);

  quality->adaptive_resolution.store(adaptive_resolution_for(p));
  quality->fps.store(fps);
  quality->bandwidth_cap.store(cap);
  quality->height.store(new_height);
  height->store(new_height);

  // The current bitrate is cut to the cap but not raised to it: 12000 under a cap of 8000 becomes
  // 8000, and a later cap of 20000 leaves it there. The floor of 500 wins over a smaller cap.
  const std::uint32_t bitrate = std::max<std::uint32_t>(std::min(bitrate_kbps->load(), cap), 500);
  bitrate_kbps->store(bitrate);

  control.send(protocol::ControlMessage{protocol::control::Quality{
      .max_height = new_height, .max_fps = fps, .max_bitrate_kbps = bitrate, .reason = std::nullopt}});
}

void Controller::set_video_codec(bool h264) {
  if (!options.hevc) return;
  if (h264) {
    quality->prefer_h264.store(true);
    control.send(protocol::ControlMessage{protocol::control::VideoCodec{"h264"}});
    return;
  }
  // While the codec is locked a return to "auto" is ignored, though forcing H.264 above still goes
  // through.
  if (codec_locked->load()) return;
  quality->prefer_h264.store(false);
  control.send(protocol::ControlMessage{protocol::control::VideoCodec{"auto"}});
}

bool Controller::select_monitor(displays::Choice choice) {
  // Held to the end, so the list cannot change between the checks and the stored selection.
  std::lock_guard lock(quality->monitor_lock);
  const auto& monitors = quality->monitors;
  protocol::control::Monitor message;
  if (choice.is_all()) {
    // These are the same limits reselect applies, so an all-displays choice accepted here survives
    // an unchanged list.
    if (monitors.size() < 2 || !quality->all_displays_allowed) return false;
    if (const auto desktop = displays::desktop_pixels(monitors)) {
      if (desktop->width > displays::kMaxAllDisplays || desktop->height > displays::kMaxAllDisplays) return false;
    }
    message.index = monitors.front().index;
    message.all = true;
  } else {
    message.index = *choice.monitor;
  }
  quality->selection = choice;
  if (const auto h = displays::source_height(choice, monitors)) quality->source_height.store(*h);
  return control.send(protocol::ControlMessage{message});
}

boost::asio::awaitable<Result<Content>> Controller::read_clipboard() const {
  if (!exchange) co_return fail("Session ended");
  co_return co_await exchange->read_clipboard();
}

}  // namespace qs::viewer
