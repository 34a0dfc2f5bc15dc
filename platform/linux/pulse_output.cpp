/*
 * Plays rendered samples on the server's default sink. default_device() makes or reuses a
 * connection, with a subscription that keeps State::default_sink current, and returns a PulseSink
 * bound to that sink's name. Its build() connects a corked stream, which PulseStream::start()
 * uncorks, and on_write() calls the render callback whenever the server asks for data. Devices and
 * streams share the connection through shared_ptr, so it lives until the last of them is gone,
 * even after PulseOutput has moved on to a new one.
 */
#include "platform/linux/pulse_output.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/linux/pulse.h"

namespace qs::platform::linux_impl {

// The default sink's name as last told by the server; read and written
// under the main loop's lock.
struct PulseOutput::State {
  // Not owned; the subscription that uses this state is removed before PulseOutput lets go of it.
  PulseConnection* conn = nullptr;
  std::optional<std::string> default_sink;
};

namespace {

void on_server_info(pa_context*, const pa_server_info* info, void* user) {
  auto* state = static_cast<PulseOutput::State*>(user);
  // A failed query passes null and leaves the last known name, while an empty name clears it.
  if (info != nullptr) {
    if (info->default_sink_name != nullptr && info->default_sink_name[0] != '\0') {
      state->default_sink = info->default_sink_name;
    } else {
      state->default_sink.reset();
    }
  }
  state->conn->signal();
}

void on_subscription(pa_context* ctx, pa_subscription_event_type_t type, std::uint32_t, void* user) {
  // A change of the server's defaults: ask for the new default sink.
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  // Masking drops the new, change and remove bits, so each kind of event on a sink or the server
  // leads to a query.
  if (facility != PA_SUBSCRIPTION_EVENT_SERVER && facility != PA_SUBSCRIPTION_EVENT_SINK) return;
  // A callback cannot wait on its own loop. Releasing the reference does not cancel the operation;
  // on_server_info() updates the name when the answer comes.
  if (pa_operation* op = pa_context_get_server_info(ctx, on_server_info, user)) pa_operation_unref(op);
}

AudioErrorKind kind_of(int error) {
  switch (error) {
    case PA_ERR_ACCESS:
      return AudioErrorKind::PermissionDenied;
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return AudioErrorKind::DeviceNotAvailable;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
      return AudioErrorKind::HostUnavailable;
    case PA_ERR_INVALID:
      return AudioErrorKind::InvalidInput;
    case PA_ERR_NOTSUPPORTED:
      return AudioErrorKind::UnsupportedConfiguration;
    case PA_ERR_NOTIMPLEMENTED:
      return AudioErrorKind::UnsupportedOperation;
    case PA_ERR_BUSY:
      return AudioErrorKind::DeviceBusy;
    case PA_ERR_TOOLARGE:
      return AudioErrorKind::ResourceExhausted;
    case PA_ERR_BADSTATE:
      return AudioErrorKind::StreamInvalidated;
    case PA_ERR_INTERNAL:
    case PA_ERR_PROTOCOL:
      return AudioErrorKind::BackendError;
    default:
      return AudioErrorKind::Other;
  }
}

// Byte order is not told apart, and formats such as 24-bit come out as Other. This does not limit
// playback: build() sends native floats and the server converts.
SampleFormat format_of(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return SampleFormat::F32;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::I16;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return SampleFormat::I32;
    default:
      return SampleFormat::Other;
  }
}

struct SinkQuery {
  PulseConnection* conn;
  bool found = false;
  pa_sample_spec spec{};
};

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* q = static_cast<SinkQuery*>(user);
  if (eol != 0 || info == nullptr) {
    q->conn->signal();
    return;
  }
  q->found = true;
  q->spec = info->sample_spec;
}

// What the main loop's callbacks of one stream use.
struct StreamState {
  PulseConnection* conn = nullptr;
  RenderCallback render;
  ErrorCallback error;
  unsigned channels = 0;
};

// Fills the server's request in as many chunks as begin_write hands out, whole frames only. With 2
// channels a frame is 8 bytes: for a request of 8200 and a chunk of 4100, n becomes 4096, render
// gets 1024 floats and 4104 bytes remain for the next pass. Render runs with the loop's lock held,
// so blocking in it holds up every user of the connection.
void on_write(pa_stream* s, std::size_t nbytes, void* user) {
  auto* st = static_cast<StreamState*>(user);
  const std::size_t frame_bytes = sizeof(float) * st->channels;
  while (nbytes >= frame_bytes) {
    void* data = nullptr;
    std::size_t n = nbytes;
    if (pa_stream_begin_write(s, &data, &n) < 0 || data == nullptr) return;
    n -= n % frame_bytes;
    if (n == 0) {
      pa_stream_cancel_write(s);
      return;
    }
    st->render(std::span<float>(static_cast<float*>(data), n / sizeof(float)));
    if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    // min() keeps the unsigned count from wrapping should the chunk exceed the request.
    nbytes -= std::min(n, nbytes);
  }
}

void on_stream_state(pa_stream* s, void* user) {
  auto* st = static_cast<StreamState*>(user);
  // Only a failure is reported, not a normal termination. The callback is set before connecting,
  // so it also fires for a failure inside build(), which then returns an error too.
  if (pa_stream_get_state(s) == PA_STREAM_FAILED && st->error) {
    const int e = pa_context_errno(pa_stream_get_context(s));
    st->error(AudioError{kind_of(e), pa_strerror(e)});
  }
  st->conn->signal();
}

void on_underflow(pa_stream*, void* user) {
  auto* st = static_cast<StreamState*>(user);
  if (st->error) st->error(AudioError{AudioErrorKind::Xrun, "buffer underrun"});
}

// build() does not forbid moves, so the server can shift a stream to another sink.
void on_moved(pa_stream*, void* user) {
  auto* st = static_cast<StreamState*>(user);
  if (st->error) st->error(AudioError{AudioErrorKind::DeviceChanged, "the stream moved to another device"});
}

void on_success(pa_stream*, int, void* user) { static_cast<PulseConnection*>(user)->signal(); }
void on_context_success(pa_context*, int, void* user) { static_cast<PulseConnection*>(user)->signal(); }

class PulseStream final : public OutputStream {
 public:
  PulseStream(std::shared_ptr<PulseConnection> conn, pa_stream* stream, std::unique_ptr<StreamState> state)
      : conn_(std::move(conn)), stream_(stream), state_(std::move(state)) {}
  // The callbacks go first, because the disconnect changes the state and state_ is freed right
  // after. Must not run on the loop's thread, for instance from the render callback, since it
  // takes the lock.
  ~PulseStream() override {
    PulseConnection::Lock lock(*conn_);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  Result<void> start() override {
    PulseConnection::Lock lock(*conn_);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail("the stream is not ready");
    if (!conn_->wait(pa_stream_cork(stream_, 0, on_success, conn_.get()))) return fail(conn_->error_text());
    return {};
  }

 private:
  // Declared first and so destroyed last, after state_ and after the destructor's lock is
  // released.
  std::shared_ptr<PulseConnection> conn_;
  pa_stream* stream_;
  std::unique_ptr<StreamState> state_;
};

class PulseSink final : public AudioDevice {
 public:
  PulseSink(std::shared_ptr<PulseConnection> conn, std::string name) : conn_(std::move(conn)), name_(std::move(name)) {}

  Result<std::string> identifier() override { return name_; }

  Result<std::vector<OutputRange>> output_ranges() override {
    auto spec = sample_spec();
    if (!spec) return fail(spec.error());
    return std::vector<OutputRange>{
        {format_of(spec->format), spec->rate, spec->rate, static_cast<std::uint16_t>(spec->channels)}};
  }

  Result<OutputConfig> default_output() override {
    auto spec = sample_spec();
    if (!spec) return fail(spec.error());
    return OutputConfig{static_cast<std::uint16_t>(spec->channels), spec->rate, std::nullopt};
  }

  Result<std::unique_ptr<OutputStream>> build(const OutputConfig& config, RenderCallback render,
                                              ErrorCallback error) override {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.rate, static_cast<std::uint8_t>(config.channels)};
    // The count itself is checked because the cast above narrows it: 258 channels would become 2
    // and pass as valid.
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return fail("unsupported output configuration");
    }
    pa_channel_map map;
    if (pa_channel_map_init_auto(&map, config.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
      return fail("no channel layout for this channel count");
    }
    // On the heap, so the pointer given to the callbacks stays good when ownership moves to
    // PulseStream.
    auto state = std::make_unique<StreamState>();
    state->conn = conn_.get();
    state->render = std::move(render);
    state->error = std::move(error);
    state->channels = config.channels;

    PulseConnection::Lock lock(*conn_);
    if (!conn_->ready()) return fail("the sound server connection is gone");
    pa_stream* s = pa_stream_new(conn_->context(), "Quillstone", &spec, &map);
    if (s == nullptr) return fail(conn_->error_text());
    pa_stream_set_state_callback(s, on_stream_state, state.get());
    // The server can ask for data once the stream is ready, so render may run before build()
    // returns and before start().
    pa_stream_set_write_callback(s, on_write, state.get());
    pa_stream_set_underflow_callback(s, on_underflow, state.get());
    pa_stream_set_moved_callback(s, on_moved, state.get());

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    auto flags = PA_STREAM_START_CORKED;
    if (config.buffer_frames) {
      const std::uint64_t bytes = std::uint64_t{*config.buffer_frames} * config.channels * sizeof(float);
      // Checked in 64 bits before the narrowing below; 480 frames of 2 channels give 3840 bytes.
      // The stream is not connected yet, so dropping the reference is enough.
      if (bytes == 0 || bytes > 0x7fffffff) {
        pa_stream_unref(s);
        return fail("unsupported buffer size");
      }
      // The whole latency (server and buffer) asked for is the buffer size.
      attr.tlength = static_cast<std::uint32_t>(bytes);
      flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_ADJUST_LATENCY);
    }
    // The state is freed when build() fails, while the context may still hold the stream, so the
    // callbacks must be cleared before the disconnect.
    auto cleanup = [&] {
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_set_write_callback(s, nullptr, nullptr);
      pa_stream_set_underflow_callback(s, nullptr, nullptr);
      pa_stream_set_moved_callback(s, nullptr, nullptr);
      pa_stream_disconnect(s);
      pa_stream_unref(s);
    };
    if (pa_stream_connect_playback(s, name_.c_str(), &attr, flags, nullptr, nullptr) < 0) {
      // Taken before cleanup(), whose calls can change the context's last error.
      const std::string text = conn_->error_text();
      cleanup();
      return fail(text);
    }
    for (;;) {
      const pa_stream_state_t st = pa_stream_get_state(s);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) {
        const std::string text = conn_->error_text();
        cleanup();
        return fail(text);
      }
      pa_threaded_mainloop_wait(conn_->loop());
    }
    return std::unique_ptr<OutputStream>(std::make_unique<PulseStream>(conn_, s, std::move(state)));
  }

 private:
  Result<pa_sample_spec> sample_spec() {
    PulseConnection::Lock lock(*conn_);
    SinkQuery q{conn_.get()};
    if (!conn_->wait(pa_context_get_sink_info_by_name(conn_->context(), name_.c_str(), on_sink_info, &q))) {
      return fail(conn_->error_text());
    }
    if (!q.found) return fail("the sink " + name_ + " is gone");
    return q.spec;
  }

  std::shared_ptr<PulseConnection> conn_;
  std::string name_;
};

}  // namespace

PulseOutput::PulseOutput(std::string server) : server_(std::move(server)) {}

PulseOutput::~PulseOutput() {
  std::lock_guard guard(mutex_);
  // Streams and devices can keep the connection alive beyond this object, so the subscription has
  // to go before state_ does.
  if (conn_) {
    PulseConnection::Lock lock(*conn_);
    pa_context_set_subscribe_callback(conn_->context(), nullptr, nullptr);
  }
}

std::shared_ptr<AudioDevice> PulseOutput::default_device() {
  std::lock_guard guard(mutex_);
  bool usable = false;
  if (conn_) {
    PulseConnection::Lock lock(*conn_);
    usable = conn_->ready();
    // A lost connection tells nothing more; streams still on it fail.
    if (!usable) pa_context_set_subscribe_callback(conn_->context(), nullptr, nullptr);
  }
  if (!usable) {
    // Drops only this reference; streams on the old connection still hold theirs.
    conn_.reset();
    auto c = PulseConnection::connect(server_, "quillstone-client playback");
    if (!c) return nullptr;
    conn_ = std::shared_ptr<PulseConnection>(std::move(*c));
    state_ = std::make_shared<State>();
    state_->conn = conn_.get();
    PulseConnection::Lock lock(*conn_);
    // Subscribed before the first query, so a change between the two is not missed.
    pa_context_set_subscribe_callback(conn_->context(), on_subscription, state_.get());
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
    (void)conn_->wait(pa_context_subscribe(conn_->context(), mask, on_context_success, conn_.get()));
    if (!conn_->wait(pa_context_get_server_info(conn_->context(), on_server_info, state_.get()))) return nullptr;
  }
  PulseConnection::Lock lock(*conn_);
  // On a reused connection no request is made here: the subscription keeps the name up to date.
  if (!state_->default_sink) return nullptr;
  return std::make_shared<PulseSink>(conn_, *state_->default_sink);
}

}  // namespace qs::platform::linux_impl
