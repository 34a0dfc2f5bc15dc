/*
 * Turns Opus packets into sound through one queue that two sides share under `Shared::mutex`.
 * `Player::push` decodes and `play` resamples, scales and appends, while the render callback of
 * the current stream drains the queue through `fill`. `Output::run` loops on its own thread,
 * calling `check` to open or replace the stream, and `check` publishes the device rate and the
 * stream's generation in the queue. Until a rate is published `play` drops its samples, and a
 * stream whose generation is not the published one renders silence. Samples are interleaved
 * left/right pairs, so code that takes or trims them has to keep the pairs aligned.
 */
#include "viewer/media/audio.h"

#include <opus/opus.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include "base/escaped.h"
#include "base/log.h"

namespace qs::viewer {
namespace {

constexpr const char* kTarget = "quillstone_client::audio";
constexpr std::uint32_t kOpusRate = 48000;
constexpr std::size_t kScratch = 11520;     // 120 ms of 48 kHz stereo
constexpr int kMaxFrame = 5760;             // 120 ms per channel
constexpr std::uint16_t kMaxConcealed = 6;
constexpr auto kCheckEvery = std::chrono::milliseconds(500);
// Also holds back a reopening after an error: a stream that fails 100 ms after opening triggers a
// check at once, which returns early, and the next check comes 500 ms later.
constexpr auto kHoldAfterOpen = std::chrono::milliseconds(250);
constexpr auto kHoldAfterFailure = std::chrono::seconds(1);

using platform::AudioErrorKind;

}  // namespace

namespace audio {

// An empty ring has no storage, and since size and capacity are then both 0 it grows here first,
// so the modulo below does not divide by zero.
void SampleRing::push_back(float v) {
  if (size_ == ring_.size()) {
    // Grow, laying the samples out from the start again.
    std::vector<float> bigger(std::max<std::size_t>(ring_.size() * 2, 4096));
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_ = std::move(bigger);
    head_ = 0;
  }
  ring_[(head_ + size_) % ring_.size()] = v;
  ++size_;
}

void SampleRing::append(std::span<const float> samples, float gain) {
  if (size_ + samples.size() > ring_.size()) {
    // Doubles until everything fits: with 4000 samples held in 4096 places, adding 1920 needs
    // 5920, so the capacity becomes 8192.
    std::size_t capacity = std::max<std::size_t>(ring_.size(), 4096);
    while (capacity < size_ + samples.size()) capacity *= 2;
    std::vector<float> bigger(capacity);
    // `pop_into` empties the ring and moves the head while it straightens the samples into the new
    // storage, so the count is saved here and restored after the swap.
    const std::size_t kept = size_;
    pop_into(std::span<float>(bigger).first(kept));
    ring_ = std::move(bigger);
    head_ = 0;
    size_ = kept;
  }
  std::size_t at = (head_ + size_) % ring_.size();
  for (float v : samples) {
    ring_[at] = gain == 1.0f ? v : v * gain;
    if (++at == ring_.size()) at = 0;
  }
  size_ += samples.size();
}

float SampleRing::pop_front() {
  if (size_ == 0) return 0.0f;
  const float v = ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  --size_;
  return v;
}

// Example with 4096 places, the head at 4000 and 200 samples wanted: 96 come from the end, 104
// from the start, and the head moves to 104. The early return also keeps the modulo away from a
// ring without storage.
std::size_t SampleRing::pop_into(std::span<float> out) {
  const std::size_t n = std::min(out.size(), size_);
  if (n == 0) return 0;
  // At most two runs: up to the end of the storage, then from its start.
  const std::size_t first = std::min(n, ring_.size() - head_);
  std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(head_), first, out.begin());
  std::copy_n(ring_.begin(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
  head_ = (head_ + n) % ring_.size();
  size_ -= n;
  return n;
}

void SampleRing::drop_front(std::size_t n) {
  n = std::min(n, size_);
  if (n == 0) return;
  head_ = (head_ + n) % ring_.size();
  size_ -= n;
}

std::vector<float> SampleRing::take_all() {
  std::vector<float> out;
  out.reserve(size_);
  while (size_ > 0) out.push_back(pop_front());
  head_ = 0;
  return out;
}

// The generation test comes first so that a replaced stream which is still running takes nothing
// from its successor's queue. The caller must hold the queue's mutex, as the samples and `waiting`
// change here.
void fill(Queue& queue, std::uint64_t generation, unsigned channels, std::span<float> out) {
  if (generation != queue.generation) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  // Two samples per frame: at 48000 Hz 30 ms are 1440 frames, so 2880 samples end the wait.
  const std::size_t start = 2 * (std::size_t{queue.rate} * 30 / 1000);
  if (queue.waiting && queue.samples.size() >= start) queue.waiting = false;
  if (out.empty()) return;
  // Zero channels must stop here, because the loop below advances by `channels` and would not end.
  if (queue.waiting || channels == 0) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  std::size_t at = 0;
  if (channels == 2) {
    // Stereo: the queue's pairs are the frames; copy whole pairs at once.
    const std::size_t whole = std::min(out.size(), queue.samples.size()) & ~std::size_t{1};
    at = queue.samples.pop_into(out.first(whole));
  }
  // Once the queue runs short, the rest of this buffer is silent and `waiting` carries the silence
  // into later calls until 30 ms have gathered again. A stereo buffer that drains the queue
  // exactly does not reach this loop, so the wait then starts with the next call.
  bool silent = false;
  for (; at < out.size(); at += channels) {
    float left = 0.0f;
    float right = 0.0f;
    if (!silent) {
      if (queue.samples.size() >= 2) {
        left = queue.samples.pop_front();
        right = queue.samples.pop_front();
      } else {
        // One odd sample cannot make a pair: drop it and wait for 30 ms.
        queue.samples.clear();
        queue.waiting = true;
        silent = true;
      }
    }
    const std::size_t end = std::min(out.size(), at + channels);
    // With six channels, left goes to 0, 2 and 4 and right to 1, 3 and 5. With one channel the
    // left sample is written and the right one is still consumed, which keeps the pace at one pair
    // per device frame.
    for (std::size_t c = at; c < end; ++c) out[c] = (c - at) % 2 == 0 ? left : right;
  }
}

// The generation travels with the event so that `run` can ignore errors of a stream it has already
// replaced.
void stream_error(const platform::AudioError& error, std::uint64_t generation, CommandSender<Event>& events) {
  if (error.kind == AudioErrorKind::Xrun) {
    QS_DEBUG(kTarget, "audio output: {}", error.text);
  } else {
    QS_WARN(kTarget, "audio output: {}", error.text);
  }
  (void)events.try_send(Event{Event::Kind::StreamError, generation, error.kind});
}

namespace {

// The output thread's state and its device check.
class Output {
 public:
  Output(std::shared_ptr<Player::Shared> shared, std::shared_ptr<Reports> reports,
         std::shared_ptr<platform::AudioOutput> library, CommandSender<Event> events, Clock& clock)
      : shared_(std::move(shared)),
        reports_(std::move(reports)),
        library_(std::move(library)),
        events_(std::move(events)),
        clock_(clock) {}

  void run(CommandReceiver<Event>& rx);

 private:
  void check();
  Result<std::pair<std::unique_ptr<platform::OutputStream>, platform::OutputConfig>> open_stream(
      platform::AudioDevice& device, std::uint64_t generation);
  void report(std::optional<std::string_view> message) {
    reports_->audio_result(message ? std::optional<std::string>(*message) : std::nullopt);
  }

  std::shared_ptr<Player::Shared> shared_;
  std::shared_ptr<Reports> reports_;
  std::shared_ptr<platform::AudioOutput> library_;
  CommandSender<Event> events_;
  // Held by reference and used until the thread ends, so the clock must outlive the `Player`.
  Clock& clock_;

  // Stays set after an error until a successor has opened, so non-null also means that some stream
  // has opened before, which picks the log text in `check`.
  std::unique_ptr<platform::OutputStream> stream_;
  // Identifier of the device the last stream was opened on; empty when the device gave none, and
  // then no change of device is detected.
  std::optional<std::string> device_;
  bool open_ = false;
  std::optional<Instant> hold_until_;
  // Counts failed attempts too, so a generation is not reused. The first is 1, which differs from
  // the queue's initial 0.
  std::uint64_t attempts_ = 0;
  // Generation of the last stream that opened; events with another number are skipped.
  std::uint64_t current_ = 0;
  bool warned_ = false;
  Instant next_check_{};
};

// Waits for an event or the next check, whichever is first. No event and no timeout means the
// channel has closed, which ends the loop just as Stop does.
void Output::run(CommandReceiver<Event>& rx) {
  next_check_ = clock_.now();
  for (;;) {
    if (clock_.now() >= next_check_) {
      next_check_ = clock_.now() + kCheckEvery;
      check();
    }
    bool timed_out = false;
    std::optional<Event> event = rx.recv_until(clock_, next_check_, timed_out);
    if (!event) {
      if (timed_out) continue;
      break;
    }
    if (event->kind == Event::Kind::Stop) break;
    if (event->generation != current_) continue;
    if (event->error == AudioErrorKind::RealtimeDenied || event->error == AudioErrorKind::Xrun) continue;
    // The stream may still be fine, so it stays open and nothing is reported; the immediate check
    // compares identifiers and decides.
    if (event->error == AudioErrorKind::DeviceChanged && open_) {
      next_check_ = clock_.now();
      continue;
    }
    // Clearing `open_` makes the next check open a new stream even on the same device, once the
    // hold time has passed.
    open_ = false;
    report(kStopped);
    next_check_ = clock_.now();
  }
  stream_.reset();
}

// Prefers the first listed float configuration that covers 48 kHz with two or more channels, as
// `play` then needs no resampling. Without one, or when the ranges cannot be read, it takes the
// device's default rate. The stream is already started on return but renders silence until `check`
// publishes its generation.
Result<std::pair<std::unique_ptr<platform::OutputStream>, platform::OutputConfig>> Output::open_stream(
    platform::AudioDevice& device, std::uint64_t generation) {
  platform::OutputConfig config;
  bool chosen = false;
  if (auto ranges = device.output_ranges()) {
    for (const auto& r : *ranges) {
      if (r.format == platform::SampleFormat::F32 && r.min_rate <= kOpusRate && r.max_rate >= kOpusRate &&
          r.channels >= 2) {
        config = platform::OutputConfig{r.channels, kOpusRate, std::nullopt};
        chosen = true;
        break;
      }
    }
  }
  if (!chosen) {
    auto fallback = device.default_output();
    if (!fallback) return fail(fallback.error().context("no audio output configuration"));
    config = platform::OutputConfig{fallback->channels, fallback->rate, std::nullopt};
  }
  if (config.rate == 0 || config.channels == 0) return fail("no audio output configuration");

  const unsigned channels = config.channels;
  // A factory, because each `build` call takes a callback of its own and there may be two
  // attempts. The callback shares ownership of the queue, so the queue lives as long as the
  // callback does.
  auto make_render = [shared = shared_, generation, channels] {
    return [shared, generation, channels](std::span<float> out) {
      std::lock_guard lock(shared->mutex);
      fill(shared->queue, generation, channels, out);
    };
  };
  auto make_error = [events = events_, generation]() mutable {
    return [events, generation](const platform::AudioError& e) mutable { stream_error(e, generation, events); };
  };

  // 240 frames at 48000 Hz. If the device refuses this size, the second attempt asks for none.
  config.buffer_frames = config.rate / 200;  // 5 ms
  auto stream = device.build(config, make_render(), make_error());
  if (!stream) {
    config.buffer_frames = std::nullopt;
    stream = device.build(config, make_render(), make_error());
    if (!stream) return fail(stream.error().context("audio output stream"));
  }
  if (auto started = (*stream)->start(); !started) return fail(started.error().context("start audio output"));
  return std::pair{std::move(*stream), config};
}

// A missing device is handled before the hold test, so it is reported at each check and the hold
// is pushed forward each time.
void Output::check() {
  const Instant now = clock_.now();
  std::shared_ptr<platform::AudioDevice> device = library_->default_device();
  if (!device) {
    report(kNoDevice);
    open_ = false;
    hold_until_ = now + kHoldAfterFailure;
    return;
  }
  std::optional<std::string> id;
  if (auto r = device->identifier()) id = std::move(*r);
  if (hold_until_ && now < *hold_until_) return;
  // Needs both identifiers: an unknown one counts as unchanged, so an open stream is kept.
  const bool changed = id && device_ && *id != *device_;
  if (open_ && !changed) return;

  const std::uint64_t generation = ++attempts_;
  auto opened = open_stream(*device, generation);
  // The old stream, its generation and `device_` are left alone on failure. After a failed switch
  // the old stream can go on playing, and the switch is tried again when the hold ends.
  if (!opened) {
    report(kCouldNotStart);
    hold_until_ = now + kHoldAfterFailure;
    if (!warned_) {
      QS_WARN(kTarget, "audio output unavailable: {}", opened.error().to_string());
    } else {
      QS_DEBUG(kTarget, "audio output still unavailable: {}", opened.error().to_string());
    }
    warned_ = true;
    return;
  }
  auto& [stream, config] = *opened;
  // Logged before the new rate is published, so whoever sees the rate finds
  // the line.
  if (stream_ != nullptr) {
    QS_INFO(kTarget, "audio output now on the default device: {} Hz, {} channels", config.rate, config.channels);
  } else {
    QS_INFO(kTarget, "audio output {} Hz, {} channels", config.rate, config.channels);
  }
  {
    // Rate, generation and converted samples change under one lock, so neither `play` nor a render
    // callback sees a new rate with samples of the old one.
    std::lock_guard lock(shared_->mutex);
    Queue& q = shared_->queue;
    if (q.rate != 0 && q.rate != config.rate && !q.samples.empty()) {
      // Queued sound goes on at the new rate.
      Resampler rerate(static_cast<double>(q.rate) / config.rate);
      const std::vector<float> old = q.samples.take_all();
      q.samples.append(rerate.process(old));
    }
    q.rate = config.rate;
    q.generation = generation;
  }
  // Done after the lock is released: the old stream's callback takes the same mutex, and a close
  // that waits for a running callback would otherwise deadlock.
  stream_ = std::move(stream);  // the old stream closes here
  open_ = true;
  device_ = id;
  // Errors the new stream has sent since it started are still in the channel, as this same thread
  // reads it, so they are matched against the updated number.
  current_ = generation;
  hold_until_ = now + kHoldAfterOpen;
  warned_ = false;
  report(std::nullopt);
}

}  // namespace
}  // namespace audio

// Walks `position_` through the block in steps of `ratio_`, mixing the two frames around it. With
// ratio 1.5 and 4 frames it outputs positions 0 and 1.5, stops at 3 and carries over -1, so the
// next block begins exactly on the saved last frame.
std::vector<float> Resampler::process(std::span<const float> samples) {
  const std::size_t frames = samples.size() / 2;
  std::vector<float> out;
  if (ratio_ > 0.0 && std::isfinite(ratio_)) {
    out.reserve(2 * static_cast<std::size_t>(static_cast<double>(frames) / ratio_) + 2);
  }
  // A zero or negative ratio would keep the loop below from ending.
  if (!(ratio_ > 0.0) || !std::isfinite(ratio_)) return out;
  // The last frame has no right-hand neighbour yet, so the loop stops before it. This also leaves
  // `position_` at -1 or more after rebasing, so one saved frame is enough history and an empty
  // block reads nothing.
  const double end = static_cast<double>(frames) - 1.0;
  while (position_ < end) {
    const double base = std::floor(position_);
    const auto f = static_cast<float>(position_ - base);
    const auto i = static_cast<std::ptrdiff_t>(base);
    float a[2];
    float b[2];
    // Between blocks: from the previous block's last frame to this block's first.
    if (i < 0) {
      a[0] = last_[0];
      a[1] = last_[1];
      b[0] = samples[0];
      b[1] = samples[1];
    } else {
      const auto k = static_cast<std::size_t>(i);
      a[0] = samples[2 * k];
      a[1] = samples[2 * k + 1];
      b[0] = samples[2 * k + 2];
      b[1] = samples[2 * k + 3];
    }
    out.push_back(a[0] + (b[0] - a[0]) * f);
    out.push_back(a[1] + (b[1] - a[1]) * f);
    position_ += ratio_;
  }
  position_ -= static_cast<double>(frames);
  if (frames > 0) {
    last_[0] = samples[2 * (frames - 1)];
    last_[1] = samples[2 * (frames - 1) + 1];
  }
  return out;
}

// On each early return the partly built player is destroyed, and its destructor copes with a
// missing channel, thread or decoder.
Result<std::unique_ptr<Player>> Player::create(std::shared_ptr<audio::Reports> reports,
                                               std::shared_ptr<platform::AudioOutput> output, Clock& clock) {
  std::unique_ptr<Player> player(new Player());
  int err = 0;
  player->decoder_ = opus_decoder_create(static_cast<opus_int32>(kOpusRate), 2, &err);
  if (player->decoder_ == nullptr || err != OPUS_OK) {
    return fail(Error(opus_strerror(err)).context("opus decoder"));
  }
  auto [tx, rx] = make_command_channel<audio::Event>(kUnbounded);
  player->events_.emplace(tx);
  auto out = std::make_shared<audio::Output>(player->shared_, std::move(reports), std::move(output), tx, clock);
  // The `std::thread` constructor reports failure by throwing, which is turned into a `Result`
  // here.
  try {
    player->thread_ = std::thread([out, rx = std::move(rx)]() mutable {
      ::pthread_setname_np(::pthread_self(), "audio output");
      escaped::run_reported([&] { out->run(rx); });
    });
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("audio output thread"));
  }
  return player;
}

Player::~Player() {
  if (events_) (void)events_->try_send(audio::Event{audio::Event::Kind::Stop, 0, AudioErrorKind::Other});
  if (thread_.joinable()) thread_.join();
  if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
}

// The decoder carries state from packet to packet, so the lock spans the whole call and the
// missing sound must be produced before the packet itself is decoded.
void Player::push(std::span<const std::uint8_t> packet, std::uint16_t lost) {
  std::lock_guard decoder_lock(decoder_mutex_);
  std::lock_guard frame_lock(frame_mutex_);
  if (packet.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) return;
  const auto size = static_cast<opus_int32>(packet.size());
  std::array<float, kScratch> pcm{};
  // The length of the last decoded packet stands in for that of the lost ones; before any packet
  // it is 480 frames, or 10 ms.
  const int frame = static_cast<int>(std::min<std::size_t>(frame_, kMaxFrame));

  if (lost == 1) {
    const int n = opus_decode_float(decoder_, packet.data(), size, pcm.data(), frame, 1);
    if (n > 0) play(std::span<const float>(pcm.data(), 2 * static_cast<std::size_t>(n)));
  } else if (lost >= 2) {
    // A loss of 10 packets yields 6 concealed frames; the rest is skipped.
    for (std::uint16_t i = 0; i < std::min(lost, kMaxConcealed); ++i) {
      const int n = opus_decode_float(decoder_, nullptr, 0, pcm.data(), frame, 0);
      if (n > 0) play(std::span<const float>(pcm.data(), 2 * static_cast<std::size_t>(n)));
    }
  }
  // Offers room for 120 ms, since this packet may be longer than the previous one. A failed decode
  // leaves `frame_` unchanged.
  const int n = opus_decode_float(decoder_, packet.data(), size, pcm.data(), kMaxFrame, 0);
  if (n > 0) {
    frame_ = std::max<std::size_t>(static_cast<std::size_t>(n), 120);
    play(std::span<const float>(pcm.data(), 2 * static_cast<std::size_t>(n)));
  }
}

// Takes the queue's mutex and then the resampler's; `push` already holds the decoder's and the
// frame's, so new code must keep that order.
void Player::play(std::span<const float> samples) {
  std::lock_guard lock(shared_->mutex);
  audio::Queue& q = shared_->queue;
  if (q.rate == 0) return;

  std::vector<float> converted;
  if (q.rate != kOpusRate) {
    std::lock_guard resampler_lock(resampler_mutex_);
    // A new rate needs a fresh resampler, as the old position and ratio belong to the former rate.
    if (resampler_rate_ != q.rate) {
      resampler_rate_ = q.rate;
      resampler_ = Resampler(static_cast<double>(kOpusRate) / q.rate);
    }
    converted = resampler_.process(samples);
    samples = converted;
  }

  // Applied on the way into the queue, so a volume change is heard after the sound already queued.
  float gain = audio::GAIN.load();
  // A gain that is not a number would fill the queue with NaN: play silence.
  if (!std::isfinite(gain)) gain = 0.0f;
  q.samples.append(samples, gain);

  // At 48000 Hz the limit is 7680 samples. With 8000 queued, 8000 - 7680 + 480 = 800 of the oldest
  // are dropped, leaving 7200, or 75 ms. The extra 5 ms keeps the next small block from trimming
  // again at once.
  const std::size_t limit = 2 * (std::size_t{q.rate} * 80 / 1000);
  const std::size_t length = q.samples.size();
  if (length > limit) {
    std::size_t drop = std::min(length, length - limit + 2 * (std::size_t{q.rate} / 200));
    // An odd drop would swap left and right from here on.
    drop -= drop % 2;
    q.samples.drop_front(drop);
  }
}

std::uint32_t Player::output_rate() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.rate;
}

// Counts samples, not frames: 2880 at 48000 Hz are 30 ms.
std::size_t Player::queued() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.samples.size();
}

namespace audio {

// `set_` is raised before the result is examined, so a failure uses up the slot too.
// `audio_result` runs with the mutex held and must not call back into the slot's locking methods.
bool PlayerSlot::install(Result<std::unique_ptr<Player>> created, Reports& reports) {
  std::lock_guard lock(mutex_);
  if (set_) return false;
  set_ = true;
  if (!created) {
    QS_WARN(kTarget, "audio disabled: {}", created.error().to_string());
    reports.audio_result(std::string(kPlayerFailed));
    return true;
  }
  player_ = std::move(*created);
  return true;
}

// The shared pointer is copied under the lock and used outside it, so decoding does not block
// `player` or `install`, and the player stays alive during the call.
void PlayerSlot::audio(std::span<const std::uint8_t> payload, std::uint16_t lost) {
  std::shared_ptr<Player> player;
  {
    std::lock_guard lock(mutex_);
    player = player_;
  }
  // Without a player there is no sound to announce.
  if (!player) return;
  player->push(payload, lost);
  // The exchange lets one of several concurrent calls see false, so a session announces its sound
  // once.
  if (!heard_.exchange(true) && first_sound_) first_sound_();
}

// The pointer stays valid while the slot exists, since an installed player is not replaced.
Player* PlayerSlot::player() const {
  std::lock_guard lock(mutex_);
  return player_.get();
}

}  // namespace audio
}  // namespace qs::viewer
