// The per-second quality adaptation of a session. Once a second the video
// task hands the last second's figures to `Adaptation::second`, which decides
// the bitrate and, when allowed, the picture height asked of the host and
// tells the host with one `quality` message at most. `rate::bitrate_for_height`
// is the ladder from height and frame rate to bitrate; `rate::AutoResolution`
// moves the height along a ladder of heights. `MinuteReport` writes one
// summary log line a minute.
//
// The shared cells are u32 with kUnknownCell for unknown; every product and
// sum of them is worked out in 64 bits so that "unknown" never wraps into a
// small figure.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "protocol/control.h"
#include "viewer/session/options.h"
#include "viewer/session/state.h"

namespace qs::viewer {

namespace rate {

// The bitrate ladder at 31 to 60 fps: (height, kbit/s).
inline constexpr std::array<std::array<std::uint32_t, 2>, 6> kBitrateLadder{
    {{360, 2000}, {480, 4500}, {720, 10000}, {1080, 20000}, {1440, 40000}, {2160, 80000}}};
// The heights the automatic resolution moves between.
inline constexpr std::array<std::uint32_t, 5> kHeightLadder{480, 720, 1080, 1440, 2160};
// Bounds of the ceiling and the highest bitrate of the ladder, kbit/s.
inline constexpr std::uint32_t kMinCeiling = 500;
inline constexpr std::uint32_t kMaxCeiling = 100000;

// The bitrate for a picture height and frame rate: the ladder interpolated
// linearly (2,000 at 360 or less, 80,000 above 2,160), times 0.6 below 31
// fps, 1.25 from 61 to 90, 1.5 from 91, rounded (halves away from zero) and
// at most 100,000.
std::uint32_t bitrate_for_height(std::uint32_t height, std::uint32_t fps);

// The bitrate a session starts at below its ceiling: two thirds of it, at
// least 10,000, at most the ceiling and at most 25,000.
std::uint32_t start_bitrate(std::uint32_t ceiling);

// What the automatic resolution judges one second by.
struct Sample {
  std::uint32_t current = 0;  // min(height cell, source height)
  std::uint32_t limit_h = 0;  // min(QualityShared.height, source height)
  std::uint32_t target = 0;
  std::uint32_t ceiling = 0;
  bool held = false;
  std::uint32_t held_at = 0;
  bool congested = false;
  bool bad = false;
  double loss = 0;  // known: the adaptation decides nothing without it
  std::optional<double> rtt_ms;
  std::uint32_t fps = 0;         // received in the last second
  std::uint32_t wanted_fps = 0;  // QualityShared.fps
  std::uint32_t host_encode_tenths = kUnknownCell;
  std::uint32_t host_transport_kbps = kUnknownCell;
};

// A decided change of height and why ("path healthy", "loss 3.0 %", …;
// possibly empty).
struct Step {
  std::uint32_t height = 0;
  std::string reason;
  friend bool operator==(const Step&, const Step&) = default;
};

// The height ladder's state: steps down after 6 seconds asking for it (or
// at once when starved, or after 10 seconds of an encoder that cannot keep
// up, after which that height and those above it are never tried again),
// steps up after `wait` clear seconds; a step up undone within 40 s doubles
// the wait (at most 120 s), one that lasts 60 s sets it back to 30 s.
struct AutoResolution {
  bool trial = false;
  std::uint32_t trial_seconds = 0;
  bool capped = false;
  std::uint32_t capped_height = 0;
  std::uint32_t up_run = 0;
  std::uint32_t down_run = 0;
  std::uint32_t encoder_run = 0;
  std::uint32_t cooldown = 10;
  std::uint32_t wait = 30;

  // Judges one second; the new height when it moves.
  std::optional<Step> sample(const Sample& s);
};

}  // namespace rate

// The bitrate and height decisions of one session, owned by its video task.
struct Adaptation {
  // The figures and handles an adaptation works on.
  struct Links {
    UnboundedSender<protocol::ControlMessage> control;  // where `quality` goes
    SharedU64 fec_recovered;
    SharedU32 height_cell;   // the controller's `height`
    SharedU32 bitrate_cell;  // the controller's `bitrate_kbps`
    std::shared_ptr<QualityShared> quality;
  };

  // `first_bitrate` is the session's first bitrate (the first ceiling).
  Adaptation(Options options, std::uint32_t first_bitrate, Links links);
  // The same from a session's controller and cells.
  static Adaptation for_session(const Controller& controller, const session::Cells& cells,
                                std::uint32_t first_bitrate);

  // Decides one second: `loss` the fraction of video packets lost (none when
  // too few were expected), `rtt_ms` the round trip, `kbps` and `fps` what
  // was received. Sends one `quality` at most.
  void second(std::optional<double> loss, std::optional<double> rtt_ms, std::uint32_t kbps, std::uint32_t fps);

  Options options;                  // of these only max_bitrate_kbps is read
  bool held = false;                // a cut happened below the target of that time
  std::uint32_t held_at = 0;        // the target just before the last cut
  double min_rtt;                   // lowest round trip seen, ms (+inf at first)
  std::uint32_t ceiling = 0;        // the highest target allowed now
  std::uint32_t target = 0;         // the bitrate asked of the host
  std::uint32_t hold = 1;           // seconds without a bitrate decision left
  std::uint32_t bad_run = 0;
  std::uint32_t congested_run = 0;
  std::uint32_t good_run = 0;       // clean seconds in which the path delivered enough
  std::uint32_t clean_run = 0;
  bool probing = true;              // the target may climb by a quarter a second
  bool congested = false;           // the last second was congested
  bool bad = false;                 // the last second was bad
  UnboundedSender<protocol::ControlMessage> control;
  SharedU64 fec_recovered;
  SharedU32 height_cell;
  SharedU32 bitrate_cell;
  std::shared_ptr<QualityShared> quality;
  rate::AutoResolution auto_resolution;

 private:
  // Works out the ceiling for the height cell as it stands; true when it
  // lowered the target.
  bool update_ceiling();
  std::uint32_t current_height() const;
  void send_quality(std::uint32_t height, std::optional<std::string> reason);
};

// The video task's cumulative counters as the minute report compares them.
struct MinuteCounters {
  std::uint64_t losses = 0;          // frames given up
  std::uint64_t frames_dropped = 0;  // frames dropped
};

// One info line a minute on the received video.
struct MinuteReport {
  explicit MinuteReport(Instant started) : started(started) {}

  // Adds one second; 60 s after `started` logs the minute and starts the next.
  void second(Instant now, std::uint32_t fps, std::uint32_t kbps, std::optional<double> loss,
              std::optional<double> rtt_ms, MinuteCounters counters, std::uint64_t fec_recovered);

  Instant started;
  std::uint32_t count = 0;
  std::uint64_t fps_sum = 0;
  std::uint64_t kbps_sum = 0;
  double worst_loss = 0;
  double worst_rtt = 0;
  MinuteCounters counters;  // as they stood at the last report
  std::uint64_t fec = 0;    // as it stood at the last report
};

}  // namespace qs::viewer
