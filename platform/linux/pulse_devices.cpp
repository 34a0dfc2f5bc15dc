/*
 * Answers device queries and changes by asking the server afresh each time; only the connection is
 * kept between calls. Each device method holds mu_ for its whole run, round trips to the server
 * included. connection(), sinks() and sink() expect it held and do not lock it, since std::mutex
 * is not recursive. A query works on a copy of the sink list, whereas a change sends a request and
 * reports the server's verdict. Failures come back as nullopt or false.
 */
#include "platform/linux/pulse_devices.h"

#include <algorithm>
#include <cmath>

#include "platform/linux/pulse.h"

namespace qs::platform::linux_impl {

// Copied out of pa_sink_info, whose memory is valid only during the callback.
struct PulseDevices::Sink {
  std::uint32_t index = 0;
  std::string name;
  bool mute = false;
  pa_cvolume volume{};
};

namespace {

struct SinkList {
  PulseConnection* conn;
  std::vector<PulseDevices::Sink> sinks;
};

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* list = static_cast<SinkList*>(user);
  if (eol != 0 || !info) {
    list->conn->signal();
    return;
  }
  list->sinks.push_back(PulseDevices::Sink{info->index, info->name ? info->name : "", info->mute != 0, info->volume});
}

struct DefaultSink {
  PulseConnection* conn;
  std::optional<std::string> name;
};

void on_server(pa_context*, const pa_server_info* info, void* user) {
  auto* d = static_cast<DefaultSink*>(user);
  if (info && info->default_sink_name) d->name = info->default_sink_name;
  d->conn->signal();
}

struct Done {
  PulseConnection* conn;
  // wait() tells only that the request finished; this tells whether the server accepted it.
  bool ok = false;
};

void on_done(pa_context*, int success, void* user) {
  auto* d = static_cast<Done*>(user);
  d->ok = success != 0;
  d->conn->signal();
}

// PA_VOLUME_NORM is 65536, so 32768 reads as 0.5 and an amplified 98304 as 1.5.
float to_scalar(pa_volume_t v) { return static_cast<float>(static_cast<double>(v) / PA_VOLUME_NORM); }

pa_volume_t from_scalar(float v) {
  // Clamping keeps a write from amplifying: 1.5 is stored as 65536, the same as 1.0.
  const double clamped = std::clamp(static_cast<double>(v), 0.0, 1.0);
  return static_cast<pa_volume_t>(std::lround(clamped * PA_VOLUME_NORM));
}

}  // namespace

PulseDevices::PulseDevices(std::string server) : server_(std::move(server)) {}
PulseDevices::~PulseDevices() = default;

PulseConnection* PulseDevices::connection() {
  if (conn_) {
    // This lock's scope must end before the reset below, which stops the loop. The returned
    // pointer holds until a later call replaces a failed connection.
    PulseConnection::Lock lock(*conn_);
    if (conn_->ready()) return conn_.get();
  }
  conn_.reset();
  auto c = PulseConnection::connect(server_, "quillstone-host outputs");
  if (!c) return nullptr;
  conn_ = std::move(*c);
  return conn_.get();
}

std::optional<std::vector<PulseDevices::Sink>> PulseDevices::sinks() {
  PulseConnection* c = connection();
  if (!c) return std::nullopt;
  SinkList list{c, {}};
  PulseConnection::Lock lock(*c);
  if (!c->wait(pa_context_get_sink_info_list(c->context(), on_sink, &list))) return std::nullopt;
  return list.sinks;
}

std::optional<PulseDevices::Sink> PulseDevices::sink(AudioObjectId device) {
  auto all = sinks();
  // Id 0 is refused because device - 1 below would not be a sink index.
  if (!all || device == 0) return std::nullopt;
  for (auto& s : *all) {
    if (s.index == device - 1) return s;
  }
  return std::nullopt;
}

std::optional<AudioObjectId> PulseDevices::default_output_device() {
  std::lock_guard guard(mu_);
  PulseConnection* c = connection();
  if (!c) return std::nullopt;
  DefaultSink d{c, {}};
  {
    // Released before sinks(), which may replace the connection this lock belongs to.
    PulseConnection::Lock lock(*c);
    if (!c->wait(pa_context_get_server_info(c->context(), on_server, &d)) || !d.name) return std::nullopt;
  }
  auto all = sinks();
  if (!all) return std::nullopt;
  for (const auto& s : *all) {
    if (s.name == *d.name) return s.index + 1;
  }
  // The default sink can vanish between the two requests; then no entry matches.
  return std::nullopt;
}

std::optional<std::vector<AudioObjectId>> PulseDevices::devices() {
  std::lock_guard guard(mu_);
  auto all = sinks();
  if (!all) return std::nullopt;
  std::vector<AudioObjectId> out;
  for (const auto& s : *all) out.push_back(s.index + 1);
  return out;
}

std::optional<std::string> PulseDevices::device_uid(AudioObjectId device) {
  std::lock_guard guard(mu_);
  auto s = sink(device);
  if (!s) return std::nullopt;
  return s->name;
}

bool PulseDevices::mute_settable(AudioObjectId device) {
  std::lock_guard guard(mu_);
  return sink(device).has_value();
}

std::optional<std::uint32_t> PulseDevices::mute(AudioObjectId device) {
  std::lock_guard guard(mu_);
  auto s = sink(device);
  if (!s) return std::nullopt;
  return s->mute ? 1u : 0u;
}

bool PulseDevices::set_mute(AudioObjectId device, std::uint32_t value) {
  std::lock_guard guard(mu_);
  if (device == 0) return false;
  PulseConnection* c = connection();
  if (!c) return false;
  Done done{c};
  PulseConnection::Lock lock(*c);
  // The sink is not looked up first; an unknown index makes the server refuse, which leaves
  // done.ok false.
  return c->wait(pa_context_set_sink_mute_by_index(c->context(), device - 1, value != 0, on_done, &done)) && done.ok;
}

bool PulseDevices::volume_settable(AudioObjectId device, std::uint32_t element) {
  std::lock_guard guard(mu_);
  auto s = sink(device);
  // Element 0 is the overall volume, so a stereo sink accepts 0, 1 and 2.
  return s && element <= s->volume.channels;
}

std::optional<float> PulseDevices::volume(AudioObjectId device, std::uint32_t element) {
  std::lock_guard guard(mu_);
  auto s = sink(device);
  if (!s || element > s->volume.channels) return std::nullopt;
  if (element == 0) return to_scalar(pa_cvolume_max(&s->volume));
  return to_scalar(s->volume.values[element - 1]);
}

bool PulseDevices::set_volume(AudioObjectId device, std::uint32_t element, float value) {
  std::lock_guard guard(mu_);
  auto s = sink(device);
  if (!s || element > s->volume.channels) return false;
  pa_cvolume v = s->volume;
  if (element == 0) {
    // Scales so that the loudest channel gets the new value and the balance stays: 32768 and 65536
    // scaled to 0.5 become 16384 and 32768. This matches volume(), which reads element 0 as the
    // maximum.
    pa_cvolume_scale(&v, from_scalar(value));
  } else {
    v.values[element - 1] = from_scalar(value);
  }
  PulseConnection* c = connection();
  if (!c) return false;
  Done done{c};
  PulseConnection::Lock lock(*c);
  return c->wait(pa_context_set_sink_volume_by_index(c->context(), s->index, &v, on_done, &done)) && done.ok;
}

std::optional<std::vector<std::uint32_t>> PulseDevices::output_channels(AudioObjectId device) {
  std::lock_guard guard(mu_);
  auto s = sink(device);
  if (!s) return std::nullopt;
  // One entry that holds the whole channel count: a stereo sink gives {2}.
  return std::vector<std::uint32_t>{s->volume.channels};
}

PulseDevices& pulse_devices() {
  static auto* d = new PulseDevices();
  return *d;
}

}  // namespace qs::platform::linux_impl
