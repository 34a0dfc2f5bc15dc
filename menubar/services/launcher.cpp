/*
 * Runs the host agent as a child process and keeps the state the window shows. `request_status`
 * starts a status read; `finish_status_read` stores the answer, rereads the runtime file and lets
 * `auto_start` launch the agent. When the child ends, a watcher thread posts to the main strand,
 * where `host_ended` clears it, plans a restart unless the stop was wanted, and asks for a new
 * status. Delayed steps hold the app weakly and check that they still apply.
 */
#include "menubar/services/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "base/epoch_time.h"
#include "base/files.h"
#include "menubar/services/texts.h"

namespace qs::menubar {
namespace {

// The runtime file is small; a larger one is not the agent's.
constexpr std::uint64_t kMaxRuntimeBytes = 1u << 20;

double seconds_between(Instant from, Instant to) { return std::chrono::duration<double>(to - from).count(); }

double wall_ms(WallTime t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

}  // namespace

// The supervised child: its process, the thread that watches for its end,
// and the delayed stop steps.
struct Launcher::Supervised {
  // Tells this child from a later one, so a posted or delayed step meant for an ended child does
  // nothing to its successor.
  std::uint64_t generation = 0;
  Child child;
  std::thread watcher;
  std::optional<platform::MainStrand::TimerId> term_step;
  std::optional<platform::MainStrand::TimerId> kill_step;

  // The watcher sleeps in `poll` until the child ends, so the child is killed and reaped first;
  // joining before that would block while the agent runs.
  ~Supervised() {
    if (!child.reaped()) {
      (void)child.signal(SIGKILL);
      (void)child.wait();
    }
    if (watcher.joinable()) watcher.join();
  }
  // Still running: not ended (an ended child is reaped here, its status kept).
  bool running() {
    // A failed query counts as not running; `try_wait` must succeed and report no exit status yet.
    auto ended = child.try_wait();
    return ended && !*ended;
  }
};

std::shared_ptr<Launcher> Launcher::create(LauncherPlatform platform, const std::vector<std::string>& args) {
  bool after_update = false;
  for (const auto& a : args) after_update = after_update || a == "--after-update";
  return std::shared_ptr<Launcher>(new Launcher(std::move(platform), after_update));
}

// `poster_` is built from `platform_`, so the class must declare `platform_` first: members are
// initialised in declaration order, not in the order of this list.
Launcher::Launcher(LauncherPlatform platform, bool after_update)
    : host_started_at(platform.strand->clock().now()),
      after_update(after_update),
      platform_(std::move(platform)),
      poster_(std::make_shared<StrandPoster>(platform_.strand)) {}

// Cancels timers only. A child that still runs gets SIGKILL when `host_` is destroyed, so an
// orderly end needs `stop_host` and its completion beforehand.
Launcher::~Launcher() {
  for (auto id : {restart_work_, restart_timer_, poll_timer_, update_timer_, first_check_, first_window_})
    if (id) platform_.strand->cancel(*id);
  if (host_) {
    for (auto id : {host_->term_step, host_->kill_step})
      if (id) platform_.strand->cancel(*id);
  }
}

void Launcher::refresh_window() {
  if (platform_.refresh_window) platform_.refresh_window();
}

void Launcher::surface_error() {
  refresh_window();
  if (platform_.surface_error) platform_.surface_error();
}

// Looked up once and kept, even when both sources fail and the name is empty; a later rename is
// not picked up.
const std::string& Launcher::computer_name() {
  if (!computer_name_) {
    std::optional<std::string> name = platform_.computer_name ? platform_.computer_name->read() : std::nullopt;
    if (!name) {
      char host[256] = {};
      if (::gethostname(host, sizeof host - 1) == 0) name = std::string(host);
    }
    computer_name_ = name.value_or("");
  }
  return *computer_name_;
}

Snapshot Launcher::snapshot() {
  Clock& clock = platform_.strand->clock();
  const Instant now = clock.now();
  Snapshot s;
  s.status_error = status_error;
  s.status = status;
  if (s.status) {
    // While an update is under way or has failed, the offer being acted on stays in view even if a
    // later status read gave another. Only the snapshot's copy is changed.
    if ((update_activity != UpdateActivity::Idle || update_error) && active_update) s.status->update = active_update;
    if (show_snoozed_update && s.status->update) s.status->update->snoozed = false;
  }
  s.not_installed = !installed();
  s.running = host_ && host_->running();
  s.stopping = stopping;
  if (restart_at) {
    const double left = std::ceil(seconds_between(now, *restart_at));
    // Rounded up and never below 1: 2.3 s left shows 3, 0.4 s shows 1, and so does a restart
    // already due.
    s.restart_in = left < 2 ? 1 : static_cast<std::int64_t>(left);
  }
  if (s.running) s.runtime = runtime;
  s.running_seconds = seconds_between(host_started_at, now);
  s.screen_allowed = screen_allowed;
  s.input_allowed = input_allowed;
  s.busy = busy || stopping;
  s.update_activity = update_activity;
  s.update_cancelling = update_cancelling;
  s.update_percent = update_percent;
  s.update_error = update_error;
  s.update_retry = update_retry;
  s.account = account;
  s.account_error = account_error;
  s.host_error = host_error;
  s.options_error = options_error;
  s.starts_at_login = starts_at_login;
  s.computer_name = computer_name();
  s.app_version = platform_.bundle ? platform_.bundle->short_version() : std::string();
  s.now_ms = wall_ms(clock.wall_now());
  return s;
}

void Launcher::run_host(HostCommand command, std::function<void(Result<HostOutput>)> done) {
  menubar::run_host(poster_, platform::host_program(*platform_.bundle), std::move(command), std::move(done));
}

// ---- Advanced streaming settings ----

void Launcher::save_settings(std::vector<std::string> words) {
  // `busy` holds `auto_start` back until `carry_on` clears it, so a status read in between starts
  // no agent.
  busy = true;
  options_error.reset();
  refresh_window();
  std::weak_ptr<Launcher> weak = weak_from_this();
  run_host(HostCommand{std::move(words)}, [weak](Result<HostOutput> result) {
    auto self = weak.lock();
    if (!self) return;
    if (!result)
      self->options_error = result.error().to_string();
    else if (result->by_signal || result->exit_code != 0)
      self->options_error = result->failure();
    const bool restart = !self->options_error && self->host_ && self->host_->running();
    auto carry_on = [weak, restart] {
      auto self = weak.lock();
      if (!self) return;
      self->busy = false;
      if (restart) self->launch_host();
      self->request_status();
      self->refresh_window();
    };
    if (restart)
      self->stop_host(std::move(carry_on));
    else
      carry_on();
  });
}

// ---- Diagnostics ----

std::optional<std::string> Launcher::diagnostics_log_path() const {
  if (!status) return std::nullopt;
  return status->log_path;
}

void Launcher::run_capture_check(std::function<void(std::string)> done) {
  std::weak_ptr<Launcher> weak = weak_from_this();
  run_host(HostCommand{{"bench", "--fps", "60", "--max-height", "1080", "--seconds", "3"},
                       std::nullopt,
                       platform_.bench_timeout},
           [weak, done = std::move(done)](Result<HostOutput> result) {
             if (!weak.lock()) return;
             done(result ? result->stderr_text + "\n" + result->stdout_text : result.error().to_string());
           });
}

// ---- Status and runtime reading ----

void Launcher::request_status() {
  // A read under way may have begun before the change that prompted this call, so another follows
  // it. Any number of calls meanwhile add just one more read.
  if (refreshing) {
    read_again = true;
  } else {
    read_status(status_error.has_value());
  }
}

// The completion runs after the last read of a chain, whether that succeeded or failed, so it has
// to check `status_error` itself.
void Launcher::refresh_status(std::function<void()> completion) {
  if (completion) status_completions.push_back(std::move(completion));
  request_status();
}

void Launcher::read_status(bool had_error) {
  refreshing = true;
  read_again = false;
  std::weak_ptr<Launcher> weak = weak_from_this();
  run_host(HostCommand{{"status", "--json"}, std::nullopt, platform_.status_timeout},
           [weak, had_error](Result<HostOutput> result) {
             if (auto self = weak.lock()) self->finish_status_read(had_error, std::move(result));
           });
}

void Launcher::finish_status_read(bool had_error, Result<HostOutput> result) {
  refreshing = false;
  if (!result) {
    // The previous `status` is kept on failure, so later steps go on with the last good answer.
    status_error = result.error().to_string();
  } else if (result->by_signal || result->exit_code != 0) {
    status_error = result->failure();
  } else if (auto decoded = read_host_status(result->stdout_text); !decoded) {
    status_error = app_texts().no_answer;
  } else {
    status = std::move(*decoded);
    status_error.reset();
    if (!last_update_check && status->update && status->update->checked_at_ms) {
      const auto ms = std::chrono::duration<double, std::milli>(*status->update->checked_at_ms);
      last_update_check = WallTime(std::chrono::duration_cast<WallTime::duration>(ms));
    }
  }
  // This answer may be out of date, so launching, surfacing the error and the completions wait for
  // the next read. `had_error` passes on unchanged, so an error first seen here still counts as
  // new.
  if (read_again) {
    refresh_window();
    read_status(had_error);
    return;
  }
  if (platform_.flows.follow_link) platform_.flows.follow_link();
  read_runtime();
  refresh_window();
  auto_start();
  if (status_error && !had_error) surface_error();
  // Moved out first, so a completion that calls `refresh_status` queues for the next read instead
  // of growing the list being walked.
  auto completions = std::move(status_completions);
  status_completions.clear();
  for (auto& c : completions) c();
}

// Leaves `runtime` empty unless an agent is running and its file is readable, recent and for the
// same device as `status`.
void Launcher::read_runtime() {
  runtime.reset();
  if (!host_ || !host_->running()) return;
  if (!status || !status->runtime_path) return;
  // Non-blocking and regular files only: a FIFO or device planted at the
  // path cannot stall the main strand.
  auto text = read_whole_file(*status->runtime_path, kMaxRuntimeBytes);
  if (!text) return;
  auto decoded = read_runtime_status(*text);
  if (!decoded || !decoded->updated_at_ms) return;
  const double now_ms = wall_ms(platform_.strand->clock().wall_now());
  // An age equal to the limit is already too old, and the negated form rejects a NaN age as well.
  if (!(now_ms - *decoded->updated_at_ms < static_cast<double>(kRuntimeMaxAgeMs.count()))) return;
  if (decoded->device_id != status->device_id) return;
  runtime = std::move(*decoded);
}

// ---- Supervision ----

bool Launcher::installed() const {
  // False on a mounted volume or on the temporary path macOS gives a translocated app, as neither
  // is a lasting place. Without a bundle the empty root counts as installed.
  const std::string root = platform_.bundle ? platform_.bundle->root() : std::string();
  return !root.starts_with("/Volumes/") && root.find("/AppTranslocation/") == std::string::npos;
}

std::optional<pid_t> Launcher::host_pid() {
  if (!host_ || !host_->running()) return std::nullopt;
  return host_->child.pid();
}

// Gives way to a settings save, a user's stop, a stop in progress and a pending restart; launching
// while `restart_at` is set would cut the delay short.
void Launcher::auto_start() {
  if (busy || user_stopped || host_ || stopping || restart_at) return;
  launch_host();
}

// An unmet condition returns quietly without setting `host_error`; a later status read can try
// again through `auto_start`.
void Launcher::launch_host() {
  if (update_activity == UpdateActivity::Installing) return;
  if (host_) return;
  if (!installed()) return;
  if (!status) return;
  if (!status->paired) return;
  if (status->link_confirmation_pending.value_or(false)) return;
  if (status->account_state && *status->account_state == "removed") return;
  if (!status->signaling_configured) return;
  if (!screen_allowed || !input_allowed) return;

  // The child's standard input is either this socket or the read end of a pipe. The environment
  // tells the agent which: `fd:0`, or a text saying that there is no socket.
  std::optional<UniqueFd> socket = platform_.pads ? platform_.pads->open() : std::nullopt;
  std::optional<Pipe> lifetime;
  std::string pads;
  SpawnOptions options;
  options.argv = {platform::host_program(*platform_.bundle), "run", "--background"};
  options.search_path = false;
  Result<UniqueFd> null_device = open_dev_null();
  Result<Child> child = fail("cannot open the null device");
  if (socket) {
    pads = "fd:0";
  } else {
    pads = platform_.pads ? platform_.pads->unavailable() : std::string("unavailable:build");
    // Both ends close-on-exec: only the child's standard input (a dup)
    // outlives the exec, so the agent sees end of file when the app goes.
    if (auto p = make_pipe()) lifetime = std::move(*p);
  }
  options.env = environment_with({{"QUILLSTONE_SUPERVISED", "1"}, {std::string(PadBridge::kEnvironmentKey), pads}});
  const int input = socket ? socket->get() : lifetime ? lifetime->read.get() : -1;
  if (input < 0) {
    child = fail("cannot create a pipe");
  } else if (null_device) {
    options.fds = {{0, input}, {1, null_device->get()}, {2, null_device->get()}};
    child = spawn(options);
  }
  // Our copies of what the child was handed are closed whatever happened.
  socket.reset();
  if (lifetime) lifetime->read.reset();

  if (!child) {
    lifetime.reset();
    const std::string text = "Could not start the host: " + child.error().to_string();
    // Automatic starts retry every 2 s: the window comes forward only when
    // the error is a new one.
    const bool fresh = host_error != text;
    host_error = text;
    if (fresh) surface_error();
    refresh_window();
    return;
  }
  static std::uint64_t generations = 0;
  host_ = std::make_unique<Supervised>();
  host_->generation = ++generations;
  host_->child = std::move(*child);
  // When the pipe is in use, its write end must stay open while the child lives; dropping it here
  // would give the agent end of file at once.
  host_lifetime_ = std::move(lifetime);
  host_started_at = platform_.strand->clock().now();
  host_error.reset();

  // The end of the child reaches the strand from a watching thread; the
  // strand reaps it.
  const int watch = ::fcntl(host_->child.pidfd(), F_DUPFD_CLOEXEC, 0);
  std::weak_ptr<Launcher> weak = weak_from_this();
  platform::MainStrand* strand = platform_.strand;
  const auto generation = host_->generation;
  host_->watcher = std::thread([watch, weak, strand, generation] {
    pollfd p{watch, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(watch);
    strand->post([weak, generation] {
      auto self = weak.lock();
      if (!self || !self->host_ || self->host_->generation != generation) return;
      auto status = self->host_->child.wait();
      self->host_ended(self->host_.get(), status ? *status : ExitStatus{});
    });
  });
  refresh_window();
}

// Clears the old child before anything that may launch a new one, since `launch_host` does nothing
// while `host_` is set. The completions therefore run last.
void Launcher::host_ended(const Supervised* which, ExitStatus exit) {
  if (host_.get() != which) return;
  for (auto id : {host_->term_step, host_->kill_step})
    if (id) platform_.strand->cancel(*id);
  // The watcher posted this step and has ended; joining it is immediate.
  host_.reset();
  host_lifetime_.reset();
  runtime.reset();
  const bool was_stopping = std::exchange(stopping, false);
  // No restart follows a requested stop or exit code `kExitRemoved`. Death by a signal has
  // `exited` false and does lead to one.
  if (!was_stopping && !user_stopped && !(exit.exited && exit.code == kExitRemoved)) schedule_restart(exit);
  auto completions = std::move(stop_completions);
  stop_completions.clear();
  refresh_window();
  request_status();
  for (auto& c : completions) c();
}

// `quick_exits` picks the delay: the first short run uses entry 0, the second entry 1, the fifth
// and later entry 4. A run of at least `kLongRun` goes back to entry 0. `kExitRestartSoon` waits 1
// s instead but still counts.
void Launcher::schedule_restart(const ExitStatus& exit) {
  Clock& clock = platform_.strand->clock();
  const Instant now = clock.now();
  if (now - host_started_at >= kLongRun) quick_exits = 0;
  const Duration delay = exit.exited && exit.code == kExitRestartSoon
                             ? Duration(std::chrono::seconds(1))
                             : Duration(kRestartDelays[std::min<std::int64_t>(quick_exits, 4)]);
  ++quick_exits;
  if (restart_timer_) platform_.strand->cancel(*restart_timer_);
  restart_timer_.reset();
  if (restart_work_) platform_.strand->cancel(*restart_work_);
  // Set before the countdown begins, because `tick_countdown` goes on only while it is set; it
  // also holds `auto_start` off until the timer fires.
  restart_at = now + delay;
  std::weak_ptr<Launcher> weak = weak_from_this();
  restart_work_ = platform_.strand->post_after(delay, [weak] {
    auto self = weak.lock();
    if (!self || !self->restart_work_) return;
    self->restart_work_.reset();
    // Clears `restart_at` before the launch, so if `launch_host` gives up, `auto_start` is free to
    // try after a later status read.
    self->cancel_restart();
    if (!self->host_ && !self->stopping && !self->user_stopped) self->launch_host();
    self->refresh_window();
  });
  tick_countdown();
}

void Launcher::tick_countdown() {
  std::weak_ptr<Launcher> weak = weak_from_this();
  restart_timer_ = platform_.strand->post_after(std::chrono::seconds(1), [weak] {
    auto self = weak.lock();
    if (!self || !self->restart_timer_) return;
    self->restart_timer_.reset();
    self->refresh_window();
    if (self->restart_at) self->tick_countdown();
  });
}

void Launcher::cancel_restart() {
  if (restart_work_) platform_.strand->cancel(*restart_work_);
  restart_work_.reset();
  restart_at.reset();
  if (restart_timer_) platform_.strand->cancel(*restart_timer_);
  restart_timer_.reset();
}

// With nothing running, `completion` is called before this returns. During a stop, further callers
// only add theirs; one signal sequence serves them all.
void Launcher::stop_host(std::function<void()> completion) {
  cancel_restart();
  if (!host_ || !host_->running()) {
    if (completion) completion();
    return;
  }
  if (completion) stop_completions.push_back(std::move(completion));
  if (stopping) return;
  stopping = true;
  (void)host_->child.signal(SIGINT);
  refresh_window();
  std::weak_ptr<Launcher> weak = weak_from_this();
  const auto generation = host_->generation;
  // SIGTERM 5 s after SIGINT; an agent that ignores both gets SIGKILL 10 s
  // later, so quitting never hangs on it.
  host_->term_step = platform_.strand->post_after(kStopTermAfter, [weak, generation] {
    auto self = weak.lock();
    if (!self || !self->host_ || self->host_->generation != generation || !self->host_->running()) return;
    self->host_->term_step.reset();
    (void)self->host_->child.signal(SIGTERM);
    // Counted from SIGTERM: with the 5 s and 10 s given above, SIGKILL comes 15 s after SIGINT.
    self->host_->kill_step = self->platform_.strand->post_after(kStopKillAfter, [weak, generation] {
      auto self = weak.lock();
      if (!self || !self->host_ || self->host_->generation != generation || !self->host_->running()) return;
      self->host_->kill_step.reset();
      (void)self->host_->child.signal(SIGKILL);
    });
  });
}

}  // namespace qs::menubar
