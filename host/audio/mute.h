// Speaker mute: while a session's viewer asks for it (`host-mute`), the host
// silences its default output device — with the device's mute switch where it
// has a settable one, else by setting its volumes to 0 — and gives back
// exactly what it took:
//
// - a device is touched only after its restore record is on disk
//   (muted-outputs-macos.json, see mute_records.h);
// - a device the user changes while it is silenced is handed back at once and
//   left alone until muting ends (`released`);
// - a device that stops being the default is restored on the same pass;
// - a device that cannot be restored (unplugged, refusing) keeps its record
//   with the time it went away, is retried on every pass, and is given up
//   after 30 days away;
// - muting ends when the owner session's control channel closes (its task's
//   guard), when another session takes over, on `host-mute` off, at SIGTERM
//   and at process exit.
//
// One mutex (the mute lock) guards the state; every device call and the file
// write happen under it. A keeper thread re-runs `apply` every 250 ms.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/result.h"
#include "host/audio/mute_records.h"
#include "platform/audio_devices.h"

namespace qs::host::audio {

inline constexpr Duration kKeeperPeriod = std::chrono::milliseconds(250);
inline constexpr Duration kSessionCheckPeriod = std::chrono::milliseconds(250);
inline constexpr std::uint64_t kAwayLimitSeconds = 2'592'000;  // 30 days

// A session's control channel as the mute sees it: open or not.
class MuteOwner {
 public:
  virtual ~MuteOwner() = default;
  virtual bool is_open() const = 0;
};

struct MuteState {
  std::string path;                   // the records file
  Records records;                    // devices silenced and not yet restored
  std::set<std::string> released;     // devices the user took back during this muting
  std::weak_ptr<MuteOwner> owner;     // the session whose request is in force
  std::uint64_t generation = 0;       // +1 whenever the owner changes
  bool wanted = false;
};

// What the mute works with.
struct MuteContext {
  platform::AudioDevices* devices = nullptr;
  Clock* clock = nullptr;  // wall time of `away_since`; the real clock when null
  // Saves the records; save_records_file when empty (tests make it fail).
  std::function<Result<void>(const std::string& path, const Records& records)> save;

  Clock& time() const { return clock ? *clock : real_clock(); }
};

// The device with this UID (byte for byte), the first match in list order.
std::optional<platform::AudioObjectId> find_device(platform::AudioDevices& devices, const std::string& uid);
// A device's UID: valid UTF-8 of less than 1 MiB, cut at its first NUL.
std::optional<std::string> device_uid(platform::AudioDevices& devices, platform::AudioObjectId device);
// The device's current mute or volume state; with a shape, read in that shape
// (the same elements in the same order). None when unreadable.
std::optional<PreviousState> read_output_state(platform::AudioDevices& devices, const std::string& uid,
                                               const std::optional<PreviousState>& shape);

// Saves; on failure warns "could not save muted outputs: …" and answers false.
bool write_records(const MuteContext& cx, const std::string& path, const Records& records);
// Tries to undo one record (the caller holds the lock).
void restore_output(MuteState& st, const MuteContext& cx, const std::string& uid, std::uint64_t now);
// Brings every device in line with `wanted`, the records and `released`.
void apply(MuteState& st, const MuteContext& cx);

// The process's mute support: the state behind its lock and the operations
// that take the lock.
class MuteSupport : public std::enable_shared_from_this<MuteSupport> {
 public:
  MuteSupport(MuteContext cx, std::string path);

  // One keeper pass: apply under the lock.
  void keeper_pass();
  // wanted false and apply, under the lock (exit handler, SIGTERM).
  void restore_all();
  // A session's `host-mute` request. A new owner first has the earlier
  // owner's devices restored, takes a new generation and gets its watch task
  // (spawned on `executor`); then `wanted` = on and apply.
  void host_mute(const std::shared_ptr<MuteOwner>& owner, bool on, const boost::asio::any_io_executor& executor);
  // The guard release of an owner's task: ends the muting unless a newer
  // owner took over.
  void release_owner(std::uint64_t generation);

  // Runs `f(state)` under the lock (tests, diagnostics).
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(mu_);
    return f(st_);
  }
  const MuteContext& context() const { return cx_; }

 private:
  std::mutex mu_;
  MuteState st_;
  MuteContext cx_;
};

// Held by an owner's watch task; releasing it ends that owner's muting.
class SpeakerMuteGuard {
 public:
  SpeakerMuteGuard(std::weak_ptr<MuteSupport> support, std::uint64_t generation)
      : support_(std::move(support)), generation_(generation) {}
  ~SpeakerMuteGuard();
  // A moved-from guard releases nothing.
  SpeakerMuteGuard(SpeakerMuteGuard&& o) noexcept
      : support_(std::exchange(o.support_, {})), generation_(o.generation_) {}
  SpeakerMuteGuard& operator=(SpeakerMuteGuard&&) = delete;

 private:
  std::weak_ptr<MuteSupport> support_;
  std::uint64_t generation_;
};

// Watches the owner's control channel every 250 ms (the first check at
// once); ends when it is gone or no longer open, releasing its guard.
boost::asio::awaitable<void> speaker_mute_task(std::weak_ptr<MuteOwner> owner, SpeakerMuteGuard guard,
                                               Clock& clock);

// ---- the process-wide set-up ----

struct MuteSetup {
  // The records file's path (muted-outputs-macos.json beside host.log), its
  // folder created; a failure leaves muting unavailable.
  std::function<Result<std::string>()> records_path;
  platform::AudioDevices* devices = nullptr;  // the system's registry when null
  boost::asio::any_io_executor executor;      // runs the SIGTERM watcher
};

// Sets up muting once per process: loads the records, restores what an
// earlier run left silenced, registers the exit handler, watches SIGTERM
// (restores under the lock, then leaves with status 0 through _exit) and
// starts the keeper thread "muted-outputs". Later calls give the first
// result. True when muting is available.
bool load_records(const MuteSetup& setup);
// The process's set-up: the records in the configuration folder
// (local::config::muted_outputs_path), the system's output devices, and `executor`
// for the SIGTERM watcher.
MuteSetup process_setup(boost::asio::any_io_executor executor);
// The process's support once set up (null before).
std::shared_ptr<MuteSupport> process_support();

// The control channel's `host-mute` {on}: sets muting up when needed, then
// hands the request to the support; warns "the computer's speakers could not
// be muted" when muting is unavailable.
void handle_host_mute(const MuteSetup& setup, const std::shared_ptr<MuteOwner>& owner, bool on);

}  // namespace qs::host::audio
