/*
 * Turns captured pictures into encoded frames on a dedicated thread. Each turn of the loop first
 * brings the encoder's bitrate up to date, then waits until a picture is due and the encoder is
 * idle, and then encodes one picture; while waiting it also collects output the encoder finished
 * late. Both output paths end in the same send function, which blocks while the media task still
 * has a frame to take. Requests come in through shared atomics that the loop polls, and the loop
 * ends by returning false up the call chain, after which the encoder, capture and channel are
 * released in that order.
 */
#include "host/stream/encoder_thread.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "base/log.h"
#include "host/encode/encoder_load.h"
#include "host/stream/pipeline_sizing.h"
#include "host/session/session_log.h"
#include "host/session/shared.h"

namespace qs::host::stream {
namespace {

using namespace std::chrono_literals;

// An unchanged picture is encoded again after this long, so a still desktop yields about two
// frames a second.
constexpr Duration kStillRepeat = 500ms;
constexpr Duration kLook = 1ms;
constexpr Duration kPollRetry = 10ms;
constexpr Duration kEncodeRetry = 50ms;

void real_sleep(Duration d) { std::this_thread::sleep_for(d); }

// Guards the encode times: a start stamp later than the clock reading would otherwise give a
// negative duration.
Duration non_negative(Duration d) { return d < Duration::zero() ? Duration::zero() : d; }

class EncoderLoop {
 public:
  // Keeps a reference to the inputs, so they must outlive the loop; encoder_thread() scopes the
  // loop for that. The clock member is declared before the load tracker, which is built with it.
  explicit EncoderLoop(EncoderThreadInputs& in)
      : in_(in),
        clock_(in.clock ? *in.clock : real_clock()),
        sleep_(in.sleep ? in.sleep : std::function<void(Duration)>(real_sleep)),
        reader_(in.capture->subscribe()),
        load_(in.media->load, *in.media, in.media->limits, in.limits_writer, clock_) {
    const Instant now = clock_.now();
    // One second back is more than kStillRepeat, so the first picture is due at once even when the
    // reader reports no change.
    last_encode_ = now - std::chrono::seconds(1);
    next_deadline_ = now;
    // Starting from the encoder's own setting avoids a needless set_bitrate() on the first turn.
    bitrate_in_force_ = in.encoder->settings().bitrate_kbps;
  }

  void run() {
    while (true) {
      // Read again each turn, so a changed target takes effect with the next picture. The floor of
      // 1 keeps a target of 0 from dividing by zero.
      const std::uint32_t fps = std::max<std::uint32_t>(in_.media->fps_target.load(), 1);
      const Duration interval = std::chrono::duration_cast<Duration>(std::chrono::seconds(1)) / fps;
      keep_bitrate();
      if (!wait_for_work()) return;
      if (!encode_one(interval)) return;
      if (in_.stop->load()) return;
    }
  }

 private:
  void keep_bitrate() {
    RateInputs r;
    r.bitrate_target_kbps = in_.media->bitrate_target_kbps.load();
    r.transport_cap_kbps = in_.media->transport_cap_kbps.load();
    r.path_rate_kbps = in_.path->path_rate_kbps.load();
    r.payload_ratio_permille = in_.path->payload_ratio_permille.load();
    const bool software = in_.encoder->is_software();
    const std::uint32_t bitrate = encoder_bitrate_kbps(r, in_.media->fec_share.load(), software);
    // Published before the comparison below, so readers of the path state get the target even when
    // it did not change.
    in_.path->encoder_target_kbps.store(bitrate);
    if (bitrate == bitrate_in_force_) return;
    if (auto ok = in_.encoder->set_bitrate(bitrate); !ok)
      QS_WARN(session::kTarget, "bitrate change failed: {}", ok.error().text());
    // The software encoder is asked for a keyframe after a bitrate change; a hardware encoder
    // carries on without one.
    if (software) in_.media->keyframe_wanted->store(true);
    // Updated even if set_bitrate() failed, so the same value is not tried and logged on each
    // turn; the next different target is.
    bitrate_in_force_ = bitrate;
  }

  // An encoder error of `encode` or `poll`: false when the thread ends.
  bool failed(const Error& e, const char* what, Duration retry) {
    QS_WARN(session::kTarget, "{}: {}", what, e.to_string());
    // Tested before the failure count: retrying cannot help here, and the stored flag makes the
    // next start pass choose software.
    if (encode::is_software_capture_required(e)) {
      in_.media->software_capture_required.store(true);
      return false;
    }
    in_.media->keyframe_wanted->store(true);
    // With a limit of 5, errors one to four sleep and go on and the fifth ends the thread. A
    // delivered frame sets the count back to zero.
    if (++failures_ >= kEncoderFailureLimit) {
      QS_WARN(session::kTarget, "encoder keeps failing; recreating capture and encoder");
      return false;
    }
    sleep_(retry);
    return true;
  }

  // Records the encode time, then sends. The record uses last_seq_, so encode_one() must have
  // stored the picture's number before this runs.
  bool deliver(encode::EncodedFrame frame, Duration encode_time, Instant fallback_capture, Instant fallback_start) {
    load_.record(in_.encoder->settings(), in_.encoder->is_hevc(), in_.full_height, last_seq_, encode_time);
    if (!send_encoded_frame(in_.frames, in_.encoder->name(), in_.encoder->is_hevc(), std::move(frame),
                            fallback_capture, fallback_start, clock_, sleep_))
      return false;
    failures_ = 0;
    return true;
  }

  // Until a picture is due and the encoder can take it; false: the end.
  bool wait_for_work() {
    while (true) {
      if (in_.stop->load()) return false;
      if (in_.capture->is_stalled()) {
        if (in_.capture->ended_at_sign_in())
          QS_INFO(session::kTarget, "restarting screen capture after the sign-in screen");
        else
          QS_WARN(session::kTarget, "restarting interrupted screen capture");
        return false;
      }
      auto polled = in_.encoder->poll();
      if (!polled) {
        if (!failed(polled.error(), "encoder output error", kPollRetry)) return false;
      } else if (*polled) {
        encode::EncodedFrame frame = std::move(**polled);
        const Instant now = clock_.now();
        // A frame without a start stamp has no measurable encode time, so it is sent without a
        // load record but still clears the failure count.
        if (frame.submitted_at) {
          const Duration took = non_negative(now - *frame.submitted_at);
          if (!deliver(std::move(frame), took, now, now)) return false;
        } else if (!send_encoded_frame(in_.frames, in_.encoder->name(), in_.encoder->is_hevc(), std::move(frame), now,
                                       now, clock_, sleep_)) {
          return false;
        } else {
          failures_ = 0;
        }
      }
      const Instant now = clock_.now();
      const bool due = reader_.has_changed() || now - last_encode_ >= kStillRepeat ||
                       in_.media->keyframe_wanted->load();
      // All three must hold. At 60 fps a new picture that arrives 5 ms after the last scheduled
      // one waits for the remaining 11.7 ms or so.
      if (due && now >= next_deadline_ && in_.encoder->is_idle()) return true;
      sleep_(kLook);
    }
  }

  bool encode_one(Duration interval) {
    std::optional<capture::CapturedFrame> picture = reader_.borrow_and_update();
    Instant now = clock_.now();
    if (!picture) {
      // Nothing to encode; a pending keyframe request must not spin the
      // thread on an empty slot, so the next look waits its millisecond.
      last_encode_ = now;
      sleep_(kLook);
      return true;
    }
    // A repeat is stamped with the time it is encoded again, also for an
    // encoder that hands back the capture instant of the picture it got:
    // a frame sharing the previous one's instant would share its RTP
    // timestamp, and a receiver would take the two for one frame.
    if (picture->seq == last_seq_) picture->captured_at = now;
    const Instant captured = picture->captured_at;
    // Read and cleared in one step, so a request made during the encode survives for the next
    // picture. If the encode fails, failed() sets the flag again.
    const bool force = in_.media->keyframe_wanted->exchange(false);
    last_encode_ = now;
    // Example with a 16 ms interval and a deadline at 100 ms: encoding at 103 gives 116, which
    // keeps the rhythm, while encoding at 120 gives 136, which drops the missed slot.
    next_deadline_ = (now - next_deadline_ < interval ? next_deadline_ : now) + interval;
    last_seq_ = picture->seq;
    auto out = in_.encoder->encode(*picture, force);
    if (!out) return failed(out.error(), "encode error", kEncodeRetry);
    // No output yet is not an error; wait_for_work() picks the frame up later through poll().
    if (!*out) return true;
    encode::EncodedFrame frame = std::move(**out);
    now = clock_.now();
    const Duration took = non_negative(now - frame.submitted_at.value_or(last_encode_));
    return deliver(std::move(frame), took, captured, last_encode_);
  }

  EncoderThreadInputs& in_;
  Clock& clock_;
  std::function<void(Duration)> sleep_;
  capture::FrameReader reader_;
  encode::EncoderLoad load_;
  Instant last_encode_{};
  Instant next_deadline_{};
  std::uint32_t bitrate_in_force_ = 0;
  std::uint64_t last_seq_ = 0;
  int failures_ = 0;
};

}  // namespace

bool send_encoded_frame(Sender<OutgoingFrame>& frames, const std::string& encoder, bool hevc,
                        encode::EncodedFrame frame, Instant fallback_capture, Instant fallback_start, Clock& clock,
                        const std::function<void(Duration)>& sleep) {
  const Instant now = clock.now();
  // A zero instant means the encoder gave no capture time, so the caller's value stands in.
  const Instant captured = frame.captured_at != Instant{} ? frame.captured_at : fallback_capture;
  if (frame.keyframe)
    QS_DEBUG(session::kTarget, "keyframe, {} bytes, {:.3}ms capture-to-encode", frame.data.size(),
             std::chrono::duration<double, std::milli>(now - captured).count());
  OutgoingFrame out;
  out.captured_at = captured;
  out.encode_started_at = frame.submitted_at.value_or(fallback_start);
  out.encoded_at = now;
  out.encoder = encoder;
  out.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(frame.data));
  out.hevc = hevc;
  out.keyframe = frame.keyframe;
  // The stop flag is not looked at here. While the channel stays full the loop ends only when the
  // receiver closes, so whoever joins this thread must close the receiver first.
  while (true) {
    switch (frames.try_send(std::move(out))) {
      case SendResult::Sent:
        return true;
      case SendResult::Closed:
        return false;
      case SendResult::Full:
        sleep(kLook);
        break;
    }
  }
}

void encoder_thread(EncoderThreadInputs in) {
  {
    EncoderLoop loop(in);
    loop.run();
  }
  // The slot reader went with the loop; then the encoder, the capture and
  // the channel's sending end.
  in.encoder.reset();
  // The channel goes last, so when the media task sees it close, the encoder and the screen
  // capture are already released.
  in.capture.reset();
  in.frames.reset();
}

Result<std::thread> start_encoder_thread(EncoderThreadInputs in) {
  // std::thread reports a refused thread by throwing. The inputs have moved into the lambda by
  // then, so the encoder and capture are destroyed with it and the caller must build new ones.
  try {
    std::thread t([in = std::move(in)]() mutable {
      pthread_setname_np(pthread_self(), "encode");
      encoder_thread(std::move(in));
    });
    return t;
  } catch (const std::system_error& e) {
    return fail(fmt::format("spawn encoder thread: {}", e.what()));
  }
}

// Blocks until the thread returns, which can take as long as one encode call, so it must not run
// on an async worker.
void join_encoder_job(const std::shared_ptr<std::atomic<bool>>& stop, std::thread& thread) {
  stop->store(true);
  if (thread.joinable()) thread.join();
  stop->store(true);
}

}  // namespace qs::host::stream
