// Audio playback: the `Player` decodes the host's Opus packets (48 kHz
// stereo), conceals losses, converts to the output device's rate, applies
// the user's gain and keeps a short queue; the "audio output" thread keeps
// one stream open on the default output device, follows device changes,
// reopens after errors and tells the shell whether sound works; each
// stream's render callback takes samples from the queue with `audio::fill`.
// Also the process's player slot that the window's audio sink fills.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/thread_channel.h"
#include "platform/audio_output.h"

struct OpusDecoder;

namespace qs::viewer {

namespace audio {

// The output gain (the settings' volume, 0 while muted); 1 at start.
inline std::atomic<float> GAIN{1.0f};

// Samples in arrival order without allocating on the taking side: a ring
// that grows only when samples are added.
class SampleRing {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void push_back(float v);
  // Appends every sample multiplied by `gain` (copied as they are at 1).
  void append(std::span<const float> samples, float gain = 1.0f);
  float pop_front();
  // Moves the first `out.size()` samples (at most all there are) into
  // `out`; returns how many were moved.
  std::size_t pop_into(std::span<float> out);
  // Drops `n` samples (at most all) from the front.
  void drop_front(std::size_t n);
  void clear() { head_ = size_ = 0; }
  // Takes every sample out, oldest first.
  std::vector<float> take_all();

 private:
  std::vector<float> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The queue between the decoder and the render callbacks.
struct Queue {
  SampleRing samples;           // interleaved stereo at the device rate
  std::uint64_t generation = 0;  // the only stream allowed to consume
  std::uint32_t rate = 0;        // 0: no stream has started yet
  bool waiting = true;           // silence until 30 ms are queued
};

// The render step of a stream, called with the queue's mutex held: silence
// for a replaced stream or while waiting; else stereo pairs spread over the
// device's channels (even channels left, odd right).
void fill(Queue& queue, std::uint64_t generation, unsigned channels, std::span<float> out);

// What playback tells the shell: success (no text) or a message.
class Reports {
 public:
  virtual ~Reports() = default;
  virtual void audio_result(std::optional<std::string> message) = 0;
};

struct Event {
  enum class Kind { StreamError, Stop } kind = Kind::Stop;
  std::uint64_t generation = 0;
  platform::AudioErrorKind error = platform::AudioErrorKind::Other;
};

// The error callback of a stream: logs the error ("audio output: {}",
// debug for an xrun, warning otherwise) and tells the output thread.
void stream_error(const platform::AudioError& error, std::uint64_t generation, CommandSender<Event>& events);

inline constexpr std::string_view kNoDevice = "No audio output device is available. Connect speakers or headphones.";
inline constexpr std::string_view kStopped = "The audio output device stopped. Reconnecting automatically.";
inline constexpr std::string_view kCouldNotStart = "The audio output device could not start. Trying again automatically.";
inline constexpr std::string_view kPlayerFailed = "Sound could not start. Reconnect to try again.";

}  // namespace audio

// Linear-interpolation stereo resampler that continues across blocks.
class Resampler {
 public:
  explicit Resampler(double ratio = 1.0) : ratio_(ratio) {}
  // One block of interleaved stereo samples at the input rate.
  std::vector<float> process(std::span<const float> samples);
  double ratio() const { return ratio_; }
  double position() const { return position_; }

 private:
  double ratio_ = 1.0;     // input frames per output frame
  double position_ = 0.0;  // relative to the first frame of the next block
  float last_[2] = {0.0f, 0.0f};
};

class Player {
 public:
  // Creates the decoder, the queue and the "audio output" thread, which
  // opens streams of `output` and reports to `reports`.
  static Result<std::unique_ptr<Player>> create(std::shared_ptr<audio::Reports> reports,
                                                std::shared_ptr<platform::AudioOutput> output,
                                                Clock& clock = real_clock());
  // Stops the output thread (closing its stream) and waits for it.
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Decodes one Opus payload; `lost` packets were missing just before it:
  // one is rebuilt from the payload's redundancy, more are concealed (at
  // most six). Failures are skipped.
  void push(std::span<const std::uint8_t> packet, std::uint16_t lost);
  // Appends 48 kHz interleaved stereo samples: resampled to the stream's
  // rate, gain applied, the queue trimmed to about 75 ms past 80 ms.
  void play(std::span<const float> samples);

  // The stream rate (0 before the first stream) and the queued samples, for
  // the statistics' buffer level.
  std::uint32_t output_rate() const;
  std::size_t queued() const;

  struct Shared {
    std::mutex mutex;
    audio::Queue queue;
  };

 private:
  Player() = default;

  std::optional<CommandSender<audio::Event>> events_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex decoder_mutex_;
  OpusDecoder* decoder_ = nullptr;
  std::mutex frame_mutex_;
  std::size_t frame_ = 480;
  std::mutex resampler_mutex_;
  std::uint32_t resampler_rate_ = 48000;
  Resampler resampler_;
  std::thread thread_;
};

namespace audio {

// The process's player slot behind the window's audio sink: set once, to a
// player or to nothing; payloads before it is set (or when it holds
// nothing) are dropped. The first payload a player takes in each session
// (from the slot's start, then from each `next_session`) calls
// `first_sound` (the shell marks its sound available and tells the page).
class PlayerSlot {
 public:
  explicit PlayerSlot(std::function<void()> first_sound) : first_sound_(std::move(first_sound)) {}

  // Fills the slot from a creation result: a failure is logged as "audio
  // disabled: {}", reported to the shell as "Sound could not start.
  // Reconnect to try again." and leaves the slot empty. False when the
  // slot was already set (the value is dropped).
  bool install(Result<std::unique_ptr<Player>> created, Reports& reports);
  void audio(std::span<const std::uint8_t> payload, std::uint16_t lost);
  // A new session starts: its first payload counts as a first sound again.
  void next_session() { heard_.store(false); }
  Player* player() const;

 private:
  std::function<void()> first_sound_;
  std::atomic<bool> heard_{false};
  mutable std::mutex mutex_;
  bool set_ = false;
  std::shared_ptr<Player> player_;
};

}  // namespace audio
}  // namespace qs::viewer
