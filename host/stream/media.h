// The session's media task, `run_media`: started by the event task on the
// first `connected`, aborted at the session's end. It reads what the answer
// negotiated (payload types, H.265, FlexFEC-03, SSRCs, the playout-delay
// extension), keeps the display awake, starts sound and its sender task,
// matches the host's desktop to the viewer once, then runs video pipelines
// until the session stops:
//
//   start pass ──running──▶ receive frames ──restart asked / channel closed──▶ join "encode"
//      │  ▲   ▲                 │ each frame: screen + capture-status once,     │ (blocking pool)
//      │  │   └── 2 s ── retry  │ host-video, RTP (paced, FlexFEC share)        │ 250 ms unless
//      │  └──── restart at once │ or video-v1 shards                            │ restart at once
//      ▼                        ▼                                               ▼
//    stop ──▶ teardown: unlock watcher and audio sender aborted, power released
//
// A start pass (`start_pipeline`) retries the virtual display, sizes the
// stream, starts the capture, chooses the encoder and starts the encoder
// thread. Blocking calls (display jobs, display list, capture start, encoder
// choice, joining the thread) run on the blocking pool; the neighbours come
// in through `MediaServices` so that tests put fakes in their place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/result.h"
#include "host/audio/sender.h"
#include "host/capture/display_list.h"
#include "host/capture/frame.h"
#include "host/capture/power.h"
#include "host/encode/encoder.h"
#include "host/session/events.h"
#include "host/session/shared.h"
#include "transport/peer/peer_connection.h"

namespace qs::host::stream {

// A negotiated media track as the media task uses it.
class MediaTrack : public audio::AudioTrack {
 public:
  virtual peer::SenderParameters parameters() const = 0;
  // The media SSRC first.
  virtual std::vector<std::uint32_t> ssrcs() const = 0;
};

// A peer connection's sender as a `MediaTrack`.
std::shared_ptr<MediaTrack> sender_track(std::shared_ptr<peer::RtpSender> sender);

// What the media task asks of its neighbours. Hooks marked "blocking" run
// on the blocking pool.
struct MediaServices {
  Clock* clock = &real_clock();
  // capture::list_displays (blocking).
  std::function<Result<std::vector<capture::DisplayEntry>>()> list_displays;
  // capture::monitor_list (blocking).
  std::function<std::vector<protocol::MonitorInfo>(std::optional<std::uint32_t> filter)> monitor_list;
  // capture::start_screen_capture (blocking).
  std::function<Result<std::unique_ptr<capture::ScreenSource>>(const capture::CaptureRequest&)> start_capture;
  // encode::choose_encoder (blocking).
  std::function<Result<encode::EncoderBox>(const encode::EncoderSettings&, local::EncoderPreference,
                                           bool allow_hevc)>
      choose_encoder;
  // power::activate.
  std::function<capture::power::PowerAssertions()> keep_display_awake;
  // audio::start_capture (blocking).
  std::function<std::optional<audio::AudioCapture>()> start_audio;
  // capture::reset_visibility.
  std::function<void()> reset_cursor_visibility;
  // How changed encoder limits are saved.
  encode::LimitsWriter limits_writer;
  bool synthetic = false;        // QUILLSTONE_SYNTHETIC set
  bool software_encoder = false;  // QUILLSTONE_SOFTWARE_ENCODER set
};

// The program's neighbours and switches as the environment holds them now.
MediaServices default_media_services();

struct MediaInputs {
  std::shared_ptr<session::SessionShared> shared;
  std::shared_ptr<MediaTrack> video;
  std::shared_ptr<MediaTrack> audio;  // none: no sound
  MediaServices services;
};

Task<void> run_media(MediaInputs inputs);

// The event task's hook: `run_media` with these services on the senders
// the event task hands over.
session::MediaTask media_task(MediaServices services);

// The payload type of the first codec named `mime` (ASCII case ignored);
// else of the first codec that is neither H.265 nor FlexFEC-03; else
// `fallback`.
std::uint8_t payload_type(const peer::SenderParameters& parameters, std::string_view mime, std::uint8_t fallback);

// The input reset (`ReleaseAndRefresh`: every held key and button released,
// the displays read afresh) offered to the input thread without waiting.
void send_input_reset(const std::shared_ptr<session::SessionShared>& shared);

// The unlock watcher: every 2 s until `stop`, a display that waited for an
// unlock that has come asks for a pipeline restart.
Task<void> unlock_watch_task(std::shared_ptr<session::DisplayState> display,
                             std::shared_ptr<Wakeup> restart_capture, std::shared_ptr<std::atomic<bool>> stop,
                             Clock& clock);

}  // namespace qs::host::stream
