/*
 * Produces interleaved stereo i16 blocks on a background thread and hands the caller the consuming
 * end of their queue. The context selects one of two producers: a generated signal on a detached
 * thread that ends when a push is refused, or a platform stream supervised by a joined thread that
 * ends through a shared stop flag. In the system case samples bypass the supervising thread: the
 * stream's handler converts and pushes them, while the thread starts, polls and replaces streams.
 * An atomic flag made anew for each stream tells the thread that its stream has failed.
 */
#include "host/audio/capture.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/env.h"
#include "base/log.h"
#include "platform/linux/pulse_capture.h"

namespace qs::host::audio {
namespace {

constexpr const char* kCaptureTarget = "quillstone_host::capture";
// 480 frames at 48,000 per second last 10 ms, which is kBlockPeriod. Change the two together, or
// the producer delivers more or less sound than real time needs.
constexpr std::uint32_t kBlockFrames = 480;
constexpr Duration kBlockPeriod = std::chrono::milliseconds(10);
// Single-precision 2π × 440 / 48000 and 2π, as the tone's phase steps them.
constexpr float kPhaseStep = 0.0575958676636219f;
constexpr float kTwoPi = 6.2831854820251465f;


}  // namespace

void AudioContext::sleep_for(Duration d) const {
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

AudioContext process_audio_context() {
  AudioContext c;
  c.system = &platform::linux_impl::pulse_capture();
  c.synthetic = env_present("QUILLSTONE_SYNTHETIC");
  c.tone = env_present("QUILLSTONE_TEST_TONE");
  return c;
}

// The flag is set before the join because the thread's loop ends on it; the join can then wait out
// a sleep of up to 1 s. A second call, or one on an empty guard, finds no flag and nothing to
// join.
void CaptureGuard::release() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
  stop_.reset();
}

std::vector<std::int16_t> synthetic_block(bool tone, float& phase) {
  std::vector<std::int16_t> block(kBlockFrames * 2, 0);
  if (!tone) return block;
  for (std::uint32_t i = 0; i < kBlockFrames; ++i) {
    // The peak is 0.1 × 32767 = 3276.7, and the cast truncates toward zero. The second frame, for
    // example, gives sin(0.0576) × 3276.7 ≈ 188.6, stored as 188 in both channels.
    const float v = std::clamp(std::sin(phase) * 0.1f * 32767.0f, -32768.0f, 32767.0f);
    const auto s = static_cast<std::int16_t>(v);
    block[2 * i] = s;
    block[2 * i + 1] = s;
    // A block holds 4.4 cycles of the tone (480 × 440 / 48000), so it ends mid-cycle; carrying the
    // phase on avoids a jump at each block border. The wrap keeps the float small enough for the
    // step to stay precise.
    phase = std::fmod(phase + kPhaseStep, kTwoPi);
  }
  return block;
}

void synthetic_audio_thread(std::shared_ptr<AudioProducer> producer, bool tone, const AudioContext& ctx) {
  float phase = 0.0f;
  for (;;) {
    // A true result from push means the block was refused, which is this loop's one way to end.
    if (producer->push(synthetic_block(tone, phase))) break;
    ctx.sleep_for(kBlockPeriod);
  }
  producer.reset();  // closes the producing side
}

// The two producers fail differently. If the synthetic thread cannot start, the caller still gets
// a capture, whose queue stays silent; if the system thread cannot start, the caller gets nullopt.
// A stream that fails to start is not reported here, since the thread keeps retrying.
std::optional<AudioCapture> start_capture(const AudioContext& ctx) {
  auto sides = make_queue(ctx.time());
  if (ctx.synthetic) {
    try {
      // The thread keeps its own copy of the context: it outlives the call.
      std::thread t(synthetic_audio_thread, sides.producer, ctx.tone, ctx);
      ::pthread_setname_np(t.native_handle(), "audio-synthetic");
      // Destroying a joinable std::thread terminates the process, so it must be detached here. No
      // guard is needed, because dropping the consumer ends the loop.
      t.detach();
    } catch (const std::exception& e) {
      QS_WARN(kCaptureTarget, "synthetic audio unavailable: {}", e.what());
    }
    return AudioCapture{CaptureGuard(), std::move(sides.consumer)};
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    // The thread copies the context, but the system and clock inside it are plain pointers, so
    // what they point to must outlive the thread.
    std::thread t(audio::system_audio_thread, ctx, stop, sides.producer);
    ::pthread_setname_np(t.native_handle(), "audio-capture");
    return AudioCapture{CaptureGuard(stop, std::move(t)), std::move(sides.consumer)};
  } catch (const std::exception& e) {
    QS_WARN(kCaptureTarget, "system audio unavailable: {}", e.what());
    return std::nullopt;
  }
}

std::optional<AudioCapture> start_capture() { return start_capture(process_audio_context()); }

}  // namespace qs::host::audio

namespace qs::host::audio {
namespace {

constexpr const char* kTarget = "quillstone_host::capture::macos";
// Serves both as the polling interval for a running stream and as the unit of the retry delay.
constexpr Duration kRunningCheck = std::chrono::milliseconds(100);

// Bytes beyond the last whole float are dropped: 10 bytes give 2 floats. Copying with memcpy makes
// no demand on the alignment of the source.
std::vector<float> floats_of(const platform::AudioBuffer& b) {
  std::vector<float> out(b.data.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), b.data.data(), out.size() * sizeof(float));
  return out;
}

// Scales by 32767 on both sides, so 0.5 becomes 16383 and -1.0 or anything lower becomes -32767.
// NaN must be replaced before the cast, which is undefined for it.
std::int16_t to_i16(float v) {
  if (v > 1.0f) return 32767;
  const float raised = v >= -1.0f ? v : -1.0f;  // NaN counts as the floor
  const float scaled = std::clamp(raised * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(scaled);
}

// The stream's error callback shares ownership of the flag, so the callback can set it however
// long the stream keeps that callback.
struct RunningStream {
  std::unique_ptr<platform::AudioStream> stream;
  std::shared_ptr<std::atomic<bool>> failed;
};

Result<RunningStream> start_stream(const AudioContext& ctx,
                                   const std::shared_ptr<AudioProducer>& producer) {
  auto displays = ctx.system->shareable_displays();
  if (!displays) return fail(fmt::format("ScreenCaptureKit: {}", displays.error().to_string()));
  if (displays->empty()) return fail("no display to capture audio with");
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto stream = ctx.system->create_stream(displays->front(), platform::AudioStreamConfiguration{},
                                          [failed](const std::string& error) {
                                            QS_WARN(kTarget, "system audio capture stopped: {}", error);
                                            failed->store(true);
                                          });
  if (!stream) {
    return fail(fmt::format("could not start system audio capture: {}", stream.error().to_string()));
  }
  // A refused handler does not fail the start: the stream then runs silent.
  (void)(*stream)->add_audio_output(
      [producer](const platform::AudioSampleBuffer& sample, platform::OutputType type) {
        on_audio_sample(*producer, sample, type);
      });
  // The output handler is attached before the start, so the first samples already have a receiver.
  if (auto started = (*stream)->start(); !started) {
    return fail(fmt::format("could not start system audio capture: {}", started.error().to_string()));
  }
  return RunningStream{std::move(*stream), std::move(failed)};
}

}  // namespace

std::vector<std::int16_t> convert_audio_sample(const platform::AudioSampleBuffer& sample) {
  if (!sample.buffers) return {};
  const auto& list = *sample.buffers;
  if (list.buffers.empty() || list.reported_count != list.buffers.size()) return {};
  std::vector<float> interleaved;
  if (list.buffers.size() == 2) {
    const auto left = floats_of(list.buffers[0]);
    const auto right = floats_of(list.buffers[1]);
    // With 3 left and 2 right values the result is L0 R0 L1 R1; the unpaired L2 is dropped.
    const std::size_t n = std::min(left.size(), right.size());
    interleaved.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
      interleaved.push_back(left[i]);
      interleaved.push_back(right[i]);
    }
  } else {
    interleaved = floats_of(list.buffers[0]);
  }
  std::vector<std::int16_t> out;
  out.reserve(interleaved.size());
  // Testing i + 1 drops an odd last value, so the output holds whole frames, and it also handles
  // an empty vector without wrapping below zero.
  for (std::size_t i = 0; i + 1 < interleaved.size(); i += 2) {
    out.push_back(to_i16(interleaved[i]));
    out.push_back(to_i16(interleaved[i + 1]));
  }
  return out;
}

// The result of push is ignored: a refused push does not end the capture, which stops through the
// guard's flag instead.
void on_audio_sample(AudioProducer& producer, const platform::AudioSampleBuffer& sample,
                     platform::OutputType type) {
  if (type != platform::OutputType::audio) return;
  auto samples = convert_audio_sample(sample);
  if (samples.empty()) return;
  (void)producer.push(std::move(samples));
}

void system_audio_thread(const AudioContext& ctx, std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<AudioProducer> producer) {
  std::optional<RunningStream> running;
  std::uint32_t failures = 0;
  while (!stop->load()) {
    if (running && !running->failed->load()) {
      ctx.sleep_for(kRunningCheck);
      continue;
    }
    // A failed stream is stopped and destroyed before a new one is made. After a successful start
    // the failure count is 0, so the first restart is tried without delay.
    if (running) {
      running->stream->stop();
      running.reset();
    }
    if (failures > 0) {
      // One failure waits 100 ms, three wait 300 ms, and ten or more wait 1 s. The stop flag is
      // read again afterwards so that no stream is started for a capture released during the wait.
      ctx.sleep_for(std::min<Duration>(kRunningCheck * failures, std::chrono::seconds(1)));
      if (stop->load()) break;
    }
    auto started = start_stream(ctx, producer);
    if (started) {
      if (failures > 0) QS_INFO(kTarget, "system audio capture started");
      failures = 0;
      running = std::move(*started);
    } else {
      // Logs the first failure of a run and then the 60th, the 120th and so on, about one line a
      // minute at the longest delay.
      if (failures == 0 || (failures + 1) % 60 == 0) {
        QS_WARN(kTarget, "system audio capture: {}; retrying", started.error().to_string());
      }
      ++failures;
    }
  }
  // The stream's handler holds its own reference to the producer, so the stream has to go as well
  // before the producing side can close.
  if (running) {
    running->stream->stop();
    running.reset();
  }
  producer.reset();
}

}  // namespace qs::host::audio
