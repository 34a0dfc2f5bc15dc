// The host's sound source: `audio::start_capture` starts a producer that
// delivers the computer's sound (48 kHz, stereo, interleaved i16) into an
// audio queue and returns the `AudioCapture` that owns the producer and the
// queue's consumer side.
//
// Producers:
// - system audio: thread "audio-capture" keeps an audio-only capture stream
//   of the first display running, restarting it when it stops with an error
//   and backing off after failed starts (100 ms × failures, at most 1 s);
//   every delivered sample is converted (`audio::on_audio_sample`);
// - synthetic (QUILLSTONE_SYNTHETIC set): thread "audio-synthetic" pushes 10 ms
//   of silence, or of a 440 Hz tone at 0.1 of full scale with
//   QUILLSTONE_TEST_TONE, every 10 ms until the consumer is gone.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "host/audio/queue.h"
#include "platform/system_audio.h"

namespace qs::host::audio {

// What the capture works with (tests give the fake and scripted sleeps).
struct AudioContext {
  platform::SystemAudioCapture* system = nullptr;  // the system's layer when null
  Clock* clock = nullptr;                          // the real clock when null
  std::function<void(Duration)> sleep;             // a real sleep when empty
  bool synthetic = false;                          // QUILLSTONE_SYNTHETIC
  bool tone = false;                               // QUILLSTONE_TEST_TONE

  Clock& time() const { return clock ? *clock : real_clock(); }
  void sleep_for(Duration d) const;
};

// The process's context: the switches as the environment holds them now and
// the PulseAudio capture layer.
AudioContext process_audio_context();

// Owns the system-audio producer: releasing it sets the stop flag and waits
// for "audio-capture" to end. Empty for the synthetic producer.
class CaptureGuard {
 public:
  CaptureGuard() = default;
  CaptureGuard(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  CaptureGuard(CaptureGuard&&) noexcept = default;
  CaptureGuard& operator=(CaptureGuard&& o) noexcept {
    if (this != &o) {
      release();
      stop_ = std::move(o.stop_);
      thread_ = std::move(o.thread_);
    }
    return *this;
  }
  ~CaptureGuard() { release(); }
  void release();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// Released in member order reversed: the queue's consumer side first (pushes
// are refused from then on), then the guard (the capture stops).
struct AudioCapture {
  CaptureGuard guard;
  AudioConsumer queue;
};

std::optional<AudioCapture> start_capture(const AudioContext& ctx);
std::optional<AudioCapture> start_capture();

// The synthetic producer's block: 480 frames of silence, or of the tone with
// `phase` carried from block to block.
std::vector<std::int16_t> synthetic_block(bool tone, float& phase);
// Body of "audio-synthetic": pushes a block every 10 ms until a push is
// refused, then releases the producer.
void synthetic_audio_thread(std::shared_ptr<AudioProducer> producer, bool tone, const AudioContext& ctx);

}  // namespace qs::host::audio

namespace qs::host::audio {

// Converts one delivered sample to interleaved i16 and pushes it: planar
// stereo (two buffers) is interleaved over the shorter buffer, any other
// count is read as interleaved floats; a buffer list whose reported count
// disagrees with what it holds is ignored.
void on_audio_sample(AudioProducer& producer, const platform::AudioSampleBuffer& sample,
                     platform::OutputType type);
// The conversion alone.
std::vector<std::int16_t> convert_audio_sample(const platform::AudioSampleBuffer& sample);

// Body of "audio-capture".
void system_audio_thread(const AudioContext& ctx, std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<AudioProducer> producer);

}  // namespace qs::host::audio
