/*
 * Silences the default output device while a session wants it and later puts the saved state back,
 * using a records file so that a later run can undo what an earlier one left. Requests, the keeper
 * thread, owner watch tasks, SIGTERM and process exit all reach one shared state under its mutex
 * and call apply. That function compares the wanted state with the devices and acts on the
 * difference, so the same call mutes, restores and retries. The process-wide support must be set
 * up before a request can use it, which handle_host_mute ensures.
 */
#include "host/audio/mute.h"

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/async.h"
#include "base/epoch_time.h"
#include "base/log.h"
#include "base/utf8.h"
#include "host/local/muted_outputs.h"
#include "platform/linux/pulse_devices.h"

namespace qs::host::audio {
namespace {

constexpr const char* kTarget = "quillstone_host::audio::macos_mute";
constexpr const char* kRuntimeTarget = "quillstone_host::audio::macos_mute::runtime";
constexpr std::size_t kMaxUidBytes = (1u << 20) - 1;
constexpr std::uint32_t kMaxChannels = 256;

// Accepts a volume only if it could also be written back: readable, settable, and within 0 to 1.
// NaN passes both range comparisons, hence the separate finite check. The output is written only
// on success.
bool usable_volume(platform::AudioDevices& d, platform::AudioObjectId id, std::uint32_t element, float& out) {
  auto v = d.volume(id, element);
  if (!v || !std::isfinite(*v) || !d.volume_settable(id, element) || *v < 0.0f || *v > 1.0f) return false;
  out = *v;
  return true;
}

// Sets the muted form on a device; false when it is not found or a set fails
// (volumes are set in list order up to the first failure).
bool silence(platform::AudioDevices& d, const std::string& uid, const PreviousState& state) {
  auto id = find_device(d, uid);
  if (!id) return false;
  // The shape of the saved state picks the means: a bool stands for the mute switch, a list for
  // the volume elements to set to 0.
  if (std::holds_alternative<bool>(state)) return d.set_mute(*id, 1);
  for (const auto& [element, volume] : std::get<1>(state)) {
    if (!d.set_volume(*id, element, 0.0f)) return false;
  }
  return true;
}

}  // namespace

// Records are keyed by UID and the id is looked up afresh on each call, so no id has to stay valid
// between passes. A device whose UID cannot be read is skipped.
std::optional<platform::AudioObjectId> find_device(platform::AudioDevices& devices, const std::string& uid) {
  auto list = devices.devices();
  if (!list) return std::nullopt;
  for (auto id : *list) {
    auto u = device_uid(devices, id);
    if (u && *u == uid) return id;
  }
  return std::nullopt;
}

std::optional<std::string> device_uid(platform::AudioDevices& devices, platform::AudioObjectId device) {
  auto raw = devices.device_uid(device);
  if (!raw) return std::nullopt;
  // Without a NUL, find returns npos and substr keeps the whole string. The size limit applies to
  // the text after the cut.
  std::string text = raw->substr(0, raw->find('\0'));
  if (text.size() > kMaxUidBytes || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Without a shape it prefers the mute switch, then the main volume (element 0), then the channels
// from 1 up. A list is all or nothing: one unusable element makes the whole result empty, so no
// partial state gets recorded.
std::optional<PreviousState> read_output_state(platform::AudioDevices& d, const std::string& uid,
                                               const std::optional<PreviousState>& shape) {
  auto id = find_device(d, uid);
  if (!id) return std::nullopt;
  auto read_mute = [&]() -> std::optional<PreviousState> {
    if (!d.mute_settable(*id)) return std::nullopt;
    auto m = d.mute(*id);
    if (!m) return std::nullopt;
    return PreviousState(*m != 0);
  };
  auto read_elements = [&](const std::vector<std::uint32_t>& elements) -> std::optional<PreviousState> {
    std::vector<ChannelVolume> out;
    for (auto e : elements) {
      float v = 0;
      if (!usable_volume(d, *id, e, v)) return std::nullopt;
      out.emplace_back(e, v);
    }
    return PreviousState(std::move(out));
  };
  // The result holds the same variant alternative as the shape. restore_output depends on this
  // when it calls std::get on the result without checking.
  if (shape) {
    if (std::holds_alternative<bool>(*shape)) return read_mute();
    std::vector<std::uint32_t> elements;
    for (const auto& [e, v] : std::get<1>(*shape)) elements.push_back(e);
    return read_elements(elements);
  }
  // A settable mute switch that cannot be read gives no state; the volumes are not tried instead.
  if (d.mute_settable(*id)) return read_mute();
  float main = 0;
  if (usable_volume(d, *id, 0, main)) return PreviousState(std::vector<ChannelVolume>{{0, main}});
  auto buffers = d.output_channels(*id);
  if (!buffers) return std::nullopt;
  std::uint32_t n = 0;
  for (auto c : *buffers) {
    // Without the overflow check, counts of 4294967295 and 2 would wrap to 1 and pass the range
    // test below.
    if (__builtin_add_overflow(n, c, &n)) return std::nullopt;
  }
  if (n < 1 || n > kMaxChannels) return std::nullopt;
  std::vector<std::uint32_t> elements;
  for (std::uint32_t e = 1; e <= n; ++e) elements.push_back(e);
  return read_elements(elements);
}

bool write_records(const MuteContext& cx, const std::string& path, const Records& records) {
  auto r = cx.save ? cx.save(path, records) : save_records_file(path, records);
  if (r) return true;
  QS_WARN(kRuntimeTarget, "could not save muted outputs: {}", r.error().text());
  return false;
}

// Ends with the record erased, when the device is restored, needs nothing or is given up, or kept
// for another try. Callers must not use an iterator to this record afterwards.
void restore_output(MuteState& st, const MuteContext& cx, const std::string& uid, std::uint64_t now) {
  auto it = st.records.find(uid);
  if (it == st.records.end()) return;
  Record& rec = it->second;
  // The device was already in its muted form when it was recorded, so there is nothing to give
  // back.
  if (same_state(rec.before, muted_form(rec.before))) {
    st.records.erase(it);
    return;
  }
  platform::AudioDevices& d = *cx.devices;
  if (auto current = read_output_state(d, uid, rec.before)) {
    bool done = false;
    if (std::holds_alternative<bool>(rec.before)) {
      if (!std::get<bool>(*current)) {
        st.records.erase(it);
        return;
      }
      auto id = find_device(d, uid);
      done = id && d.set_mute(*id, 0);
    } else {
      const auto& saved = std::get<1>(rec.before);
      const auto& now_volumes = std::get<1>(*current);
      // Saved volumes of 0.6 and 0.4 with current ones of 0 and 0.3 give targets of 0.6 and 0.3.
      // If the targets equal the current volumes, nothing is left to write and the record goes.
      std::vector<ChannelVolume> targets;
      for (std::size_t i = 0; i < saved.size() && i < now_volumes.size(); ++i) {
        // A volume the user changed away from 0 stays as the user set it.
        targets.emplace_back(saved[i].first, now_volumes[i].second == 0.0f ? saved[i].second : now_volumes[i].second);
      }
      if (targets == now_volumes) {
        st.records.erase(it);
        return;
      }
      auto id = find_device(d, uid);
      done = id.has_value();
      // Stops at the first refused volume and keeps the record. On the next try the elements
      // already restored read as non-zero and keep their value, so the work carries on with the
      // rest.
      for (const auto& [element, volume] : targets) {
        if (!done) break;
        done = d.set_volume(*id, element, volume);
      }
    }
    if (done) {
      st.records.erase(it);
      return;
    }
  }
  // Away: remember since when, give up after 30 days.
  if (!rec.away_since) {
    rec.away_since = now;
    return;
  }
  // If the wall clock was set back, say from 1000 to 900, the time away counts as 0; the unsigned
  // subtraction would otherwise wrap to a huge value and drop the record.
  const std::uint64_t away = now > *rec.away_since ? now - *rec.away_since : 0;
  if (away >= kAwayLimitSeconds) st.records.erase(it);
}

// The caller holds the mute lock. Devices other than the target are restored first, then the
// target is silenced, checked or handed back, and changed records are saved last.
void apply(MuteState& st, const MuteContext& cx) {
  // Kept for the comparison at the end, so that a keeper pass that changes nothing does not write
  // the file.
  const Records before = st.records;
  platform::AudioDevices& d = *cx.devices;
  const std::uint64_t now = wall_seconds(cx.time());
  std::optional<std::string> target;
  if (st.wanted) {
    auto id = d.default_output_device();
    if (id && *id != 0) target = device_uid(d, *id);
  } else {
    // Forgetting the devices the user took back lets the next muting silence them again.
    st.released.clear();
  }
  // While muting is wanted but the default device is unknown, nothing is restored, because the
  // silenced device may still be the default.
  if (!st.wanted || target) {
    // The UIDs are copied out first because restore_output erases from the map, which would
    // invalidate the loop's iterator.
    std::vector<std::string> others;
    for (const auto& [uid, rec] : st.records) {
      if (!(st.wanted && uid == *target)) others.push_back(uid);
    }
    for (const auto& uid : others) restore_output(st, cx, uid, now);
  }
  if (st.wanted && target) {
    const std::string& uid = *target;
    auto rec = st.records.find(uid);
    if (st.released.count(uid)) {
      // A record still present here means the earlier hand-back failed, so it is tried again.
      if (rec != st.records.end()) restore_output(st, cx, uid, now);
    } else if (rec != st.records.end()) {
      if (auto current = read_output_state(d, uid, rec->second.before)) {
        // The device can be read again, so its time away starts from nothing next time.
        rec->second.away_since.reset();
        if (!same_state(*current, muted_form(rec->second.before))) {
          // The user changed the silenced device: hand it back.
          restore_output(st, cx, uid, now);
          // Marked even if the restore failed; the branch for released devices then retries it and
          // never silences the device again during this muting.
          st.released.insert(uid);
        }
      }
    } else if (auto current = read_output_state(d, uid, std::nullopt); current && valid_volumes(*current)) {
      st.records.emplace(uid, Record{*current, std::nullopt});
      // If the record cannot be saved it is dropped and the device stays untouched; the next pass
      // starts over.
      if (!write_records(cx, st.path, st.records)) {
        st.records.erase(uid);
      } else if (!silence(d, uid, *current)) {
        // The record stays because some volumes may already be 0. If the next pass reads the
        // device as not fully muted, it treats that like a user's change and hands the device
        // back.
        QS_WARN(kTarget, "the computer's speakers could not be muted; keeping their restore record");
      }
    }
  }
  if (st.records != before) (void)write_records(cx, st.path, st.records);
}

MuteSupport::MuteSupport(MuteContext cx, std::string path) : cx_(std::move(cx)) {
  st_.path = std::move(path);
  // Reads the path from the state, since the parameter has been moved from. No device is touched
  // until a later call runs apply.
  st_.records = load_records_file(st_.path);
}

void MuteSupport::keeper_pass() {
  std::lock_guard lock(mu_);
  apply(st_, cx_);
}

void MuteSupport::restore_all() {
  std::lock_guard lock(mu_);
  st_.wanted = false;
  apply(st_, cx_);
}

void MuteSupport::host_mute(const std::shared_ptr<MuteOwner>& owner, bool on,
                            const boost::asio::any_io_executor& executor) {
  std::optional<std::uint64_t> new_generation;
  {
    std::lock_guard lock(mu_);
    // Comparing with owner_before in both directions tests whether both pointers share one control
    // block. An expired owner never counts as the same, so its successor goes through the full
    // takeover.
    const bool same_owner = !st_.owner.owner_before(owner) && !owner.owner_before(st_.owner) && !st_.owner.expired();
    if (!same_owner) {
      // Applying with muting off restores the earlier owner's devices and clears the released set,
      // so the new owner starts afresh. The new generation makes the earlier task's guard
      // ineffective.
      st_.wanted = false;
      apply(st_, cx_);
      ++st_.generation;
      st_.owner = owner;
      new_generation = st_.generation;
    }
    st_.wanted = on;
    apply(st_, cx_);
  }
  // Spawned after the lock is released: the task may start (and, with its
  // owner already gone, end and take the lock) on this very thread.
  if (new_generation) {
    // The guard refers to the support weakly, so a waiting task does not keep it alive. The
    // support must be owned by a shared_ptr, or weak_from_this is empty and the guard releases
    // nothing.
    boost::asio::co_spawn(executor,
                          speaker_mute_task(owner, SpeakerMuteGuard(weak_from_this(), *new_generation), cx_.time()),
                          boost::asio::detached);
  }
}

void MuteSupport::release_owner(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  // If session A had generation 1 and B took over with 2, the late release from A's task is
  // ignored and B's muting goes on.
  if (st_.generation != generation) return;
  st_.owner.reset();
  st_.wanted = false;
  apply(st_, cx_);
}

// Also runs when the task's frame is destroyed before it finishes. It takes the mute lock, so a
// live guard must not be destroyed by code already holding that lock.
SpeakerMuteGuard::~SpeakerMuteGuard() {
  if (auto s = support_.lock()) s->release_owner(generation_);
}

boost::asio::awaitable<void> speaker_mute_task(std::weak_ptr<MuteOwner> owner, SpeakerMuteGuard guard,
                                               Clock& clock) {
  (void)guard;  // released when the task ends
  for (;;) {
    {
      // The strong reference lives only inside this block. Held across the sleep, it would keep
      // the owner alive and the task could miss its end.
      auto channel = owner.lock();
      if (!channel || !channel->is_open()) co_return;
    }
    co_await sleep_for(clock, kSessionCheckPeriod);
  }
}

// ---- the process-wide set-up ----

namespace {

struct Process {
  std::once_flag once;
  bool available = false;
  std::shared_ptr<MuteSupport> support;
  std::unique_ptr<boost::asio::signal_set> sigterm;
};

// Never destroyed: the keeper thread and the exit handler may use it while
// static destructors run.
Process& process() {
  static auto* p = new Process();
  return *p;
}

void restore_at_exit() {
  if (auto s = process().support) s->restore_all();
}

// Sleeps first because set_up has just applied the state. The loop has no end; the thread is
// detached and lasts as long as the process.
void keeper_thread(std::shared_ptr<MuteSupport> support) {
  for (;;) {
    std::this_thread::sleep_for(kKeeperPeriod);
    support->keeper_pass();
  }
}

// SIGTERM: give the sound back under the lock, flush what was written, and
// leave at once with status 0 — without running static destructors while
// other threads still use what they would destroy.
void restore_on_signal(boost::asio::signal_set& signals) {
  signals.async_wait([](const boost::system::error_code& ec, int) {
    // A wait cancelled while the runtime shuts down is no SIGTERM: the exit
    // handler restores then.
    if (ec) return;
    // Asio runs this as an ordinary handler on the executor, not inside the signal handler, so it
    // may lock and write files. The call is needed because _exit skips the atexit handlers.
    if (auto s = process().support) s->restore_all();
    QS_INFO(kTarget, "restored muted speakers before ending");
    std::fflush(nullptr);
    ::_exit(0);
  });
}

bool set_up(const MuteSetup& setup) {
  if (!setup.records_path) return false;
  auto path = setup.records_path();
  if (!path) return false;
  MuteContext cx;
  cx.devices = setup.devices ? setup.devices : &platform::linux_impl::pulse_devices();
  auto support = std::make_shared<MuteSupport>(std::move(cx), *path);
  support->restore_all();
  Process& p = process();
  // The support is published before the exit handler and the signal watcher that read it. If a
  // later step fails, muting is unavailable, but the exit handler still retries any records left.
  p.support = support;
  if (std::atexit(restore_at_exit) != 0) return false;
  if (!setup.executor) return false;
  try {
    p.sigterm = std::make_unique<boost::asio::signal_set>(setup.executor, SIGTERM);
  } catch (const std::exception&) {
    return false;
  }
  bool started = false;
  try {
    std::thread keeper(keeper_thread, support);
    ::pthread_setname_np(keeper.native_handle(), "muted-outputs");
    keeper.detach();
    started = true;
  } catch (const std::exception&) {
    started = false;
  }
  // Armed even if the keeper did not start: the signal set has already replaced SIGTERM's default
  // action, so without a wait the signal would no longer end the process.
  restore_on_signal(*p.sigterm);
  return started;
}

}  // namespace

bool load_records(const MuteSetup& setup) {
  Process& p = process();
  // Concurrent first callers wait here until set-up is finished. The setup passed by later callers
  // is ignored, and a result of false is final.
  std::call_once(p.once, [&] { p.available = set_up(setup); });
  return p.available;
}

std::shared_ptr<MuteSupport> process_support() { return process().support; }

void handle_host_mute(const MuteSetup& setup, const std::shared_ptr<MuteOwner>& owner, bool on) {
  if (!load_records(setup)) {
    QS_WARN(kTarget, "the computer's speakers could not be muted");
    return;
  }
  // The support is set whenever load_records returns true. The watch task runs on this call's
  // executor, which may differ from the one given at set-up.
  process().support->host_mute(owner, on, setup.executor);
}

MuteSetup process_setup(boost::asio::any_io_executor executor) {
  MuteSetup s;
  s.records_path = local::config::muted_outputs_path;
  s.executor = std::move(executor);
  return s;
}

}  // namespace qs::host::audio
