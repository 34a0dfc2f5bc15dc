// The encoder thread of one video pipeline ("encode"): owns the running
// capture and the encoder, takes the newest picture at the stream's frame
// rate, encodes it, keeps the encoder's bitrate in line with the session's
// limits and the path rate, records encode times for the encoder load and
// hands every encoded frame to the media task over a channel of capacity 1.
//
// Each cycle: bitrate rule, then look at least once a millisecond at
//   stop flag ─▶ end          capture stalled ─▶ end (the task restarts)
//   encoder output (poll) ─▶ send      new picture / 500 ms still / keyframe
//   asked ─▶ encode when the frame deadline passed and the encoder is idle
// A late thread restarts the schedule from now instead of bursting; five
// encoder errors in a row, `SoftwareCaptureRequired` or a closed channel end
// the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "host/capture/frame.h"
#include "host/encode/encoder.h"
#include "host/encode/limits.h"
#include "host/session/shared.h"
#include "transport/cc/path_state.h"

namespace qs::host::stream {


// One encoded frame on its way to the media task.
struct OutgoingFrame {
  Instant captured_at{};
  Instant encode_started_at{};
  Instant encoded_at{};
  std::string encoder;
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  bool hevc = false;
  bool keyframe = false;
};

inline constexpr std::size_t kFrameChannelCapacity = 1;
inline constexpr int kEncoderFailureLimit = 5;

struct EncoderThreadInputs {
  std::shared_ptr<session::MediaControls> media;
  std::shared_ptr<cc::PathHandles> path;
  std::unique_ptr<capture::ScreenSource> capture;
  encode::EncoderBox encoder;
  std::shared_ptr<std::atomic<bool>> stop;
  Sender<OutgoingFrame> frames;
  std::uint32_t full_height = 0;
  // How changed encoder limits are saved (none: kept in memory only).
  encode::LimitsWriter limits_writer;
  Clock* clock = nullptr;                // the real clock when null
  std::function<void(Duration)> sleep;   // a real sleep when empty
};

// The thread's body; returns when the thread ends (everything it owns is
// released by then, and the media task sees its channel close).
void encoder_thread(EncoderThreadInputs in);

// Builds the frame and sends it, waiting while the channel is full; false
// when the media task's end is gone.
bool send_encoded_frame(Sender<OutgoingFrame>& frames, const std::string& encoder, bool hevc,
                        encode::EncodedFrame frame, Instant fallback_capture, Instant fallback_start, Clock& clock,
                        const std::function<void(Duration)>& sleep);

// Starts `encoder_thread` on a thread named "encode"; fails when the system
// refuses a thread.
Result<std::thread> start_encoder_thread(EncoderThreadInputs in);

// For the blocking pool: sets the stop flag, waits for the thread and sets
// the flag again. A thread that was never started (or joined) is left alone.
void join_encoder_job(const std::shared_ptr<std::atomic<bool>>& stop, std::thread& thread);

}  // namespace qs::host::stream
