/*
 * Finds the monitor source of the default sink and records from it. create_stream() opens a
 * connection, asks for the default sink's name and then for that sink's monitor, and passes the
 * connection to a stream that owns it. start() connects the record stream; from then on the loop's
 * thread reads fragments and hands copies to the output handler until stop() or a failure. The
 * loop's lock guards the stream and its flags, while mu_ guards just the handler.
 */
#include "platform/linux/pulse_capture.h"

#include <cstring>
#include <mutex>

#include "platform/linux/pulse.h"

namespace qs::platform::linux_impl {
namespace {

struct MonitorName {
  PulseConnection* conn;
  std::optional<std::string> sink;
  std::optional<std::string> monitor;
};

void on_server(pa_context*, const pa_server_info* info, void* user) {
  auto* m = static_cast<MonitorName*>(user);
  if (info && info->default_sink_name) m->sink = info->default_sink_name;
  m->conn->signal();
}

// Runs for the sink and again with eol set (negative on error), so the waiter is woken at the end,
// when monitor is already filled.
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* m = static_cast<MonitorName*>(user);
  if (eol == 0 && info && info->monitor_source_name) m->monitor = info->monitor_source_name;
  if (eol != 0) m->conn->signal();
}

class PulseStream final : public AudioStream {
 public:
  PulseStream(std::unique_ptr<PulseConnection> conn, std::string source, AudioStreamConfiguration config,
              StreamStopped stopped)
      : conn_(std::move(conn)), source_(std::move(source)), config_(config), stopped_cb_(std::move(stopped)) {}

  ~PulseStream() override {
    // stop() needs the state callback to wake its wait, so the callbacks are cleared only
    // afterwards.
    stop();
    PulseConnection::Lock lock(*conn_);
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }

  Result<void> add_audio_output(AudioStreamOutput handler) override {
    std::lock_guard lock(mu_);
    output_ = std::move(handler);
    return {};
  }

  Result<void> start() override {
    PulseConnection::Lock lock(*conn_);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config_.sample_rate, static_cast<std::uint8_t>(config_.channel_count)};
    if (!pa_sample_spec_valid(&spec)) return fail("invalid sample format");
    stream_ = pa_stream_new(conn_->context(), "system sound", &spec, nullptr);
    if (!stream_) return fail(conn_->error_text());
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_read_callback(stream_, on_read, this);
    // Fragments of 10 ms keep the delivery steady and the latency low.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // At 48000 Hz with 2 channels this is 480 frames of 8 bytes, 3840 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      return fail(conn_->error_text());
    }
    for (;;) {
      const pa_stream_state_t st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return fail(conn_->error_text());
      pa_threaded_mainloop_wait(conn_->loop());
    }
    // Set once the stream is ready: an earlier failure is told by the return value and not through
    // stopped_cb_.
    running_ = true;
    return {};
  }

  void stop() override {
    PulseConnection::Lock lock(*conn_);
    if (!stream_ || stopping_) return;
    // Keeps on_state from reporting the termination that the disconnect below causes, and makes a
    // second call return at once.
    stopping_ = true;
    running_ = false;
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    while (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) && pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED) {
      if (!conn_->ready()) break;
      pa_threaded_mainloop_wait(conn_->loop());
    }
  }

 private:
  static void on_state(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && self->running_ && !self->stopping_) {
      self->running_ = false;
      if (self->stopped_cb_) {
        // Called on the loop's thread with its lock held, so the handler must not call stop() or
        // destroy the stream: both take the lock, which that thread may not do. Clearing running_
        // first keeps a later state change from reporting again.
        self->stopped_cb_(st == PA_STREAM_FAILED ? self->conn_->error_text() : "the recording stream ended");
      }
    }
    self->conn_->signal();
  }

  static void on_read(pa_stream* s, std::size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const void* data = nullptr;
    std::size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      // An n of 0 means the buffer is empty, and pa_stream_drop() is valid only after a peek that
      // returned something.
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      if (data) self->deliver(static_cast<const std::uint8_t*>(data), n);
      pa_stream_drop(s);  // a hole (no data) is dropped as well
    }
  }

  void deliver(const std::uint8_t* data, std::size_t n) {
    AudioStreamOutput out;
    {
      std::lock_guard lock(mu_);
      // The copy lets the handler run without mu_, so it can replace itself through
      // add_audio_output() without deadlock.
      out = output_;
    }
    if (!out || stopping_) return;
    AudioBufferList list;
    list.reported_count = 1;
    // Copied because the peeked memory is valid only until pa_stream_drop().
    list.buffers.push_back(AudioBuffer{config_.channel_count, std::vector<std::uint8_t>(data, data + n)});
    out(AudioSampleBuffer{std::move(list)}, OutputType::audio);
  }

  std::unique_ptr<PulseConnection> conn_;
  std::string source_;
  AudioStreamConfiguration config_;
  StreamStopped stopped_cb_;
  std::mutex mu_;
  AudioStreamOutput output_;
  pa_stream* stream_ = nullptr;
  bool running_ = false;   // under the loop's lock
  bool stopping_ = false;  // under the loop's lock
};

}  // namespace

Result<std::vector<ShareableDisplay>> PulseCapture::shareable_displays() {
  return std::vector<ShareableDisplay>{ShareableDisplay{1, 0, 0, 0, 0}};
}

Result<std::unique_ptr<AudioStream>> PulseCapture::create_stream(const ShareableDisplay&,
                                                                 const AudioStreamConfiguration& config,
                                                                 StreamStopped stopped) {
  auto conn = PulseConnection::connect(server_, "quillstone-host capture");
  if (!conn) return fail(conn.error());
  PulseConnection& c = **conn;
  MonitorName m{&c, {}, {}};
  {
    // The scope ends the lock before the connection changes hands or, on failure, is destroyed.
    PulseConnection::Lock lock(c);
    if (!c.wait(pa_context_get_server_info(c.context(), on_server, &m)) || !m.sink) {
      return fail("PulseAudio has no default output");
    }
    if (!c.wait(pa_context_get_sink_info_by_name(c.context(), m.sink->c_str(), on_sink, &m)) || !m.monitor) {
      return fail("the default output has no monitor source");
    }
  }
  return std::unique_ptr<AudioStream>(
      std::make_unique<PulseStream>(std::move(*conn), *m.monitor, config, std::move(stopped)));
}

PulseCapture& pulse_capture() {
  // Never deleted, so it stays usable during static destruction at exit.
  static auto* c = new PulseCapture();
  return *c;
}

}  // namespace qs::platform::linux_impl
