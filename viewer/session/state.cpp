/*
 * Builds the state a session's tasks and its user-interface handle share, and hands out locked
 * copies of the parts that are not atomic. The controller gets the sending ends of its three
 * queues and the tasks get the receiving ends, so messages flow one way. Quality figures start
 * from the options and the start figures.
 */
#include "viewer/session/state.h"

#include <utility>

namespace qs::viewer {

bool adaptive_resolution_for(const Preferences& preferences) {
  // A fixed height of 1080 gives false even with smoothness on.
  return preferences.resolution.kind != Resolution::Kind::Height && preferences.smoothness;
}

QualityShared::QualityShared(const Options& options, std::uint32_t start_fps, std::uint32_t start_height)
    : fps(start_fps),
      bandwidth_cap(options.preferences.bandwidth.value_or(kUnknownCell)),
      height(start_height),
      preferences(options.preferences),
      adaptive_resolution(adaptive_resolution_for(options.preferences)),
      mute_host(options.preferences.mute_host),
      prefer_h264(options.prefer_h264) {}

Preferences QualityShared::preferences_now() const {
  // The returned copy is complete before the lock is released. The mutex is not recursive, so a
  // caller must not already hold it.
  std::lock_guard lock(preferences_lock);
  return preferences;
}

std::vector<protocol::MonitorInfo> QualityShared::monitors_now() const {
  std::lock_guard lock(monitor_lock);
  return monitors;
}

std::optional<displays::Choice> QualityShared::selection_now() const {
  // Locked separately from `monitors_now`, so a change can fall between the two calls; for a
  // matching pair, hold `monitor_lock` once and read both fields.
  std::lock_guard lock(monitor_lock);
  return selection;
}

namespace session {

Shared make_shared_state(Options options, Start start, std::shared_ptr<Sink> sink,
                         std::shared_ptr<Exchange> exchange, std::vector<RelayLabel> relay_labels) {
  auto [input_tx, input_rx] = unbounded_channel<protocol::InputMessage>();
  auto [control_tx, control_rx] = unbounded_channel<protocol::ControlMessage>();
  // The only sender moves into the controller; another one kept elsewhere would stop the last
  // dropped controller from ending the session.
  auto [close_tx, close_rx] = unbounded_channel<std::monostate>();
  auto [failures_tx, failures_rx] = unbounded_channel<std::string>();

  // Must come before the controller, which moves `options` away.
  auto quality = std::make_shared<QualityShared>(options, start.fps, start.height);
  Controller controller{
      .input = std::move(input_tx),
      .control = std::move(control_tx),
      .close = std::move(close_tx),
      .keyframe_wanted = std::make_shared<std::atomic<bool>>(false),
      .codec_locked = std::make_shared<std::atomic<bool>>(false),
      .height = std::make_shared<std::atomic<std::uint32_t>>(start.height),
      .bitrate_kbps = std::make_shared<std::atomic<std::uint32_t>>(start.bitrate_kbps),
      .options = std::move(options),
      .quality = std::move(quality),
      .exchange = std::move(exchange),
      .sink = std::move(sink),
  };
  Queues queues{
      .input_queue = std::move(input_rx),
      .control_queue = std::move(control_rx),
      .close_signal = std::move(close_rx),
      .input_failures_sender = std::move(failures_tx),
      .input_failures = std::move(failures_rx),
  };
  Cells cells{
      .rtt_tenths = std::make_shared<std::atomic<std::uint32_t>>(0),
      .host_frame_age_tenths = std::make_shared<std::atomic<std::uint32_t>>(kUnknownCell),
      .fec_recovered = std::make_shared<std::atomic<std::uint64_t>>(0),
      .relay_labels = std::make_shared<const std::vector<RelayLabel>>(std::move(relay_labels)),
  };
  return Shared{std::move(controller), std::move(queues), std::move(cells)};
}

}  // namespace session
}  // namespace qs::viewer
