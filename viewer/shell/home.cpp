/*
 * Keeps the home window's state: page actions change one shared view, and list and grant requests
 * run through offload and report back as further view changes. A connection goes from connect to
 * open_window, which starts a child process with the link, and then to watch, which decides when
 * the home window hides and returns. Timers that arm their own successors drive the sign-in wait
 * and the periodic refresh. Visibility is only recorded here, for take_visibility to hand over
 * after a wake.
 */
#include "viewer/shell/home.h"

#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <system_error>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "viewer/app/sign_in.h"
#include "viewer/shell/setting_read.h"

namespace qs::viewer::shell {

namespace {

using detail::kTarget;

class SystemAccount final : public HomeAccount {
 public:
  bool pending() override { return account::read_pending().has_value(); }
  std::string computer_name() override { return account::computer_name(); }
  Result<std::string> begin(std::string_view name) override { return account::begin(name); }
  void cancel() override { account::cancel(); }
  std::optional<std::string> token() override { return account::token(); }
  account::ApiResult<account::Overview> overview(std::string_view token) override { return account::overview(token); }
  account::ApiResult<Grant> grant(std::string_view token, std::string_view device) override {
    return account::grant(token, device);
  }
  void sign_out() override { account::sign_out(); }
};

std::size_t online_count(const std::vector<account::Computer>& list) {
  std::size_t n = 0;
  for (const auto& c : list) n += c.online ? 1 : 0;
  return n;
}

}  // namespace

std::shared_ptr<HomeAccount> system_account() { return std::make_shared<SystemAccount>(); }

// One session window: its process, a descriptor to signal it by (valid
// after it was reaped, unlike its number), the start check's timer and the
// thread that watches it.
struct Home::Watched {
  Child child;
  UniqueFd pidfd;
  std::optional<Clock::TimerId> check_timer;
  bool due = false;
  bool done = false;
  std::thread thread;
};

// config_ is declared before clock_, so it is filled by the time clock_ reads it. Each missing
// hook except started gets a default, so the other methods call them without a test.
Home::Home(HomeConfig config) : config_(std::move(config)), clock_(config_.clock ? *config_.clock : real_clock()) {
  if (!config_.account) config_.account = system_account();
  if (!config_.offload) config_.offload = [](std::function<void()> job) { blocking_pool().submit(std::move(job)); };
  if (!config_.notify) config_.notify = [](bridge::HomeView) {};
  if (!config_.wake) config_.wake = [] {};
  if (!config_.executable) config_.executable = [] { return current_executable(); };
  if (config_.site.empty()) config_.site = account::setup().service;
  view_.site = config_.site;
  view_.signing_in = config_.account->pending();
  // A session window that ended before it read its link must not end this
  // program with the write's SIGPIPE.
  ignore_sigpipe();
}

// Setting closing_ first makes after refuse new timers and lets watchers leave their wait. Timers
// are cancelled and threads joined outside the locks, because the callbacks and watchers take
// those same locks.
Home::~Home() {
  closing_ = true;
  std::vector<Clock::TimerId> timers;
  {
    std::lock_guard lock(timers_mu_);
    for (const auto& [number, id] : timers_) timers.push_back(id);
    timers_.clear();
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(watch_mu_);
    for (auto& w : watched_) {
      if (w->check_timer) timers.push_back(*std::exchange(w->check_timer, std::nullopt));
      // Killing the child lets its watcher's final wait return; otherwise the join below would
      // last as long as the session window.
      if (!w->done && w->pidfd) ::syscall(SYS_pidfd_send_signal, w->pidfd.get(), SIGKILL, nullptr, 0);
      if (w->thread.joinable()) threads.push_back(std::move(w->thread));
    }
  }
  for (Clock::TimerId id : timers) clock_.cancel(id);
  watch_cv_.notify_all();
  for (auto& t : threads) t.join();
}

void Home::after(Duration delay, std::function<void()> fire) {
  std::lock_guard lock(timers_mu_);
  if (closing_) return;
  const std::uint64_t number = ++timer_count_;
  // The callback carries its own number because the timer's id is known only once schedule
  // returns. The lock is held until the entry is stored, so the callback cannot look too early,
  // and schedule must not run it inline. Finding no entry means the destructor took the timer, so
  // fire is skipped.
  timers_[number] = clock_.schedule(clock_.now() + delay, [this, number, fire = std::move(fire)] {
    {
      std::lock_guard inner(timers_mu_);
      if (timers_.erase(number) == 0) return;
    }
    fire();
  });
}

bridge::HomeView Home::view() const {
  std::lock_guard lock(view_mu_);
  return view_;
}

void Home::update(const std::function<void(bridge::HomeView&)>& change) {
  bridge::HomeView copy;
  {
    std::lock_guard lock(view_mu_);
    // The change runs under view_mu_, which is not recursive, so it must not call view or update.
    change(view_);
    copy = view_;
  }
  config_.notify(std::move(copy));
}

// ---- sign-in ----

std::optional<std::string> Home::sign_in() {
  auto address = config_.account->begin(config_.account->computer_name());
  if (!address) {
    QS_WARN(kTarget, "could not start signing in: {}", address.error().to_string());
    update([](bridge::HomeView& v) { v.error = std::string(kSignInFailed); });
    return std::nullopt;
  }
  QS_INFO(kTarget, "signing in with the browser");
  update([](bridge::HomeView& v) {
    v.signing_in = true;
    v.error.reset();
  });
  wait_for_sign_in(next_generation());
  return std::move(*address);
}

void Home::wait_for_sign_in(std::uint64_t generation) {
  const Instant began = clock_.now();
  // A replaced wait's timer stays due; it stops at its tick.
  after(kSignInStep, [this, generation, began] { sign_in_tick(generation, began); });
}

// Either ends the wait or schedules one more step with the same generation and starting time. A
// token counts only once the pending record is gone; having neither means the attempt ended
// without a sign-in. A check at exactly 600 s still goes on, and the next one stops.
void Home::sign_in_tick(std::uint64_t generation, Instant began) {
  if (generation_.load() != generation) return;
  config_.offload([this, generation, began] {
    // The job may have queued while a cancel or a new sign-in advanced the generation, so it is
    // compared again.
    if (generation_.load() != generation) return;
    bool token = false, pending = false;
    try {
      token = config_.account->token().has_value();
      pending = config_.account->pending();
    } catch (const std::exception& e) {
      QS_WARN(kTarget, "could not check the sign-in: {}", e.what());
      update([](bridge::HomeView& v) { v.signing_in = false; });
      return;
    }
    if (token && !pending) {
      QS_INFO(kTarget, "signed in");
      update([](bridge::HomeView& v) {
        v.loaded = false;
        v.signing_in = false;
      });
      refresh();
      return;
    }
    if (!pending) {
      update([](bridge::HomeView& v) { v.signing_in = false; });
      return;
    }
    const Instant now = clock_.now();
    if (now - began > kSignInLimit) {
      update([](bridge::HomeView& v) { v.signing_in = false; });
      return;
    }
    after(kSignInStep, [this, generation, began] { sign_in_tick(generation, began); });
  });
}

void Home::cancel_sign_in() {
  next_generation();
  config_.account->cancel();
  update([](bridge::HomeView& v) { v.signing_in = false; });
}

void Home::sign_out() {
  config_.offload([this] {
    config_.account->sign_out();
    QS_INFO(kTarget, "signed out");
    update([](bridge::HomeView& v) {
      v.account.reset();
      v.computers.clear();
      v.error.reset();
      v.refused.reset();
    });
  });
}

// ---- the computer list ----

void Home::refresh() {
  {
    std::lock_guard lock(refresh_mu_);
    // Stamped when the request starts, so a slow or failed one also counts as recent and is not
    // repeated at every 5-second tick.
    last_refresh_ = clock_.now();
  }
  config_.offload([this] {
    const auto token = config_.account->token();
    if (!token) {
      update([](bridge::HomeView& v) {
        v.loaded = true;
        v.account.reset();
        v.computers.clear();
      });
      return;
    }
    auto overview = config_.account->overview(*token);
    if (!overview) {
      const account::ApiError& e = overview.error();
      // Of the errors, only this kind empties the list; after others the last known computers stay
      // in the view beside the message.
      if (e.kind() == account::ApiError::Kind::SignInAgain) {
        QS_INFO(kTarget, "the app's sign-in no longer works: signed out");
        update([](bridge::HomeView& v) {
          v.loaded = true;
          v.account.reset();
          v.computers.clear();
          v.error = std::string(kSignedOut);
        });
        return;
      }
      QS_WARN(kTarget, "computer list: {}", e.message());
      update([&](bridge::HomeView& v) {
        v.loaded = true;
        v.error = e.message() + ".";
      });
      return;
    }
    update([&](bridge::HomeView& v) {
      auto& list = overview->computers;
      const std::size_t online = online_count(list);
      if (list.size() != v.computers.size() || online != online_count(v.computers))
        QS_INFO(kTarget, "computer list: {} computer{}, {} online", list.size(), list.size() == 1 ? "" : "s", online);
      v.loaded = true;
      v.account = std::move(overview->account);
      v.computers = std::move(list);
      v.error.reset();
    });
  });
}

bool Home::older_than(Duration age) const {
  std::lock_guard lock(refresh_mu_);
  return !last_refresh_ || clock_.now() - *last_refresh_ >= age;
}

void Home::start() {
  if (started_.exchange(true)) return;
  // The interval's first, immediate tick is only consumed.
  after(kRefreshInterval, [this] { periodic_tick(); });
}

// Ticks every 5 seconds but refreshes only a list at least 30 seconds old with focus, or 60
// without, and not during a sign-in or an opening. The chain of ticks ends when after finds
// closing_ set.
void Home::periodic_tick() {
  bool due = false;
  {
    std::lock_guard lock(view_mu_);
    due = view_.account && !view_.signing_in && !view_.opening;
  }
  if (due && older_than(focused_.load() ? kFocusedAge : kUnfocusedAge)) refresh();
  after(kRefreshInterval, [this] { periodic_tick(); });
}

void Home::focus(bool focused) {
  const bool was = focused_.exchange(focused);
  // Acts only on the change from unfocused to focused. focused_ starts as true, so a first
  // focus(true) does nothing.
  if (!focused || was || !started_.load()) return;
  bool due = false;
  {
    std::lock_guard lock(view_mu_);
    due = view_.account && !view_.signing_in && !view_.opening;
  }
  if (due && older_than(kFocusAge)) refresh();
}

// ---- session windows ----

void Home::show() {
  {
    std::lock_guard lock(record_mu_);
    // connect remembers this count and watch compares it, so a show in between keeps that
    // session's start from hiding the home window.
    ++record_.shows;
    record_.hidden = false;
    record_.pending = true;
  }
  refresh();
  config_.wake();
}

std::optional<bool> Home::take_visibility() {
  std::lock_guard lock(record_mu_);
  // A newer request overwrites one not yet taken, so a flush applies just the latest.
  return std::exchange(record_.pending, std::nullopt);
}

void Home::connect(std::string device) {
  bridge::HomeView copy;
  {
    std::lock_guard lock(view_mu_);
    // The test and the claim share one hold of the lock, so two quick calls cannot both start a
    // window.
    if (view_.opening) return;
    view_.opening = device;
    view_.refused.reset();
    view_.error.reset();
    copy = view_;
  }
  config_.notify(std::move(copy));
  std::uint64_t shows = 0;
  {
    std::lock_guard lock(record_mu_);
    // Read here rather than in the job, so a show that comes while the job is queued still cancels
    // the hide.
    shows = record_.shows;
  }
  config_.offload([this, device = std::move(device), shows]() mutable { open_window(std::move(device), shows); });
}

void Home::fail_open(std::string_view error) {
  QS_WARN(kTarget, "could not open the session window: {}", error);
  update([](bridge::HomeView& v) {
    v.opening.reset();
    v.error = std::string(kOpenFailed);
  });
}

// Runs after connect has claimed opening, which must be cleared again or connect ignores later
// requests. Failures clear it here; a started window leaves that to its watcher, if it gets one.
void Home::open_window(std::string device, std::uint64_t shows) {
  const auto signed_out = [this] {
    update([](bridge::HomeView& v) {
      v.opening.reset();
      v.account.reset();
      v.computers.clear();
      v.error = std::string(kSignedOut);
    });
  };
  const auto token = config_.account->token();
  if (!token) return signed_out();
  auto grant = config_.account->grant(*token, device);
  if (!grant) {
    const account::ApiError& e = grant.error();
    switch (e.kind()) {
      case account::ApiError::Kind::Refused: {
        QS_INFO(kTarget, "connect refused: {}", e.reason() ? *e.reason() : std::string("no reason"));
        update([&](bridge::HomeView& v) {
          v.opening.reset();
          // Kept apart from error, which a successful refresh resets, so the refusal outlasts the
          // refresh below.
          v.refused = bridge::Refusal{device, e.message(), e.reason()};
        });
        refresh();
        return;
      }
      case account::ApiError::Kind::SignInAgain:
        return signed_out();
      case account::ApiError::Kind::Unreachable:
        break;
    }
    QS_WARN(kTarget, "connect: {}", e.message());
    update([&](bridge::HomeView& v) {
      v.opening.reset();
      v.error = e.message() + ".";
    });
    return;
  }

  // The link goes only through the child's standard input, never its argv.
  const std::string link = grant::to_link(*grant) + "\n";
  auto program = config_.executable();
  if (!program) return fail_open(program.error().to_string());
  auto input = make_pipe();
  if (!input) return fail_open(input.error().to_string());
  auto null = open_dev_null();
  if (!null) return fail_open(null.error().to_string());
  SpawnOptions options;
  options.argv = {*program, std::string(kGrantArgument)};
  options.search_path = false;
  options.fds = {{0, input->read.get()}, {1, null->get()}, {2, null->get()}};
  auto child = spawn(options);
  if (!child) return fail_open(child.error().to_string());
  // While this process held a read end, writing to a child that had already exited could still
  // succeed. With it closed and SIGPIPE ignored, the write reports an error instead.
  input->read.reset();
  if (!input->write) {
    (void)child->signal(SIGKILL);
    (void)child->wait();
    return fail_open("no input to the new window");
  }
  if (auto wrote = write_all(input->write.get(), link); !wrote) {
    (void)child->signal(SIGKILL);
    (void)child->wait();
    return fail_open(wrote.error().to_string());
  }
  input->write.reset();
  if (config_.started) config_.started(child->pid());

  QS_INFO(kTarget, "opening a session window for {}", grant->name);
  {
    std::lock_guard lock(record_mu_);
    ++record_.open;
  }
  auto watched = std::make_unique<Watched>();
  // A second descriptor for the same process lets the destructor signal it while the watcher is
  // using child.
  watched->pidfd.reset(::dup(child->pidfd()));
  watched->child = std::move(*child);
  Watched& w = *watched;
  // Watchers whose session windows have ended are joined here.
  std::vector<std::thread> finished;
  bool unwatched = false;
  {
    std::lock_guard lock(watch_mu_);
    for (auto it = watched_.begin(); it != watched_.end();) {
      // A watcher no longer touches its entry once done is set, so the entry can go now; the join
      // waits until the lock is released.
      if ((*it)->done && (*it)->thread.joinable()) {
        finished.push_back(std::move((*it)->thread));
        it = watched_.erase(it);
      } else {
        ++it;
      }
    }
    // Without a watcher (no thread to be had) the window runs unwatched:
    // the home stays as it is, no longer opening it.
    try {
      // watch_mu_ is still held, so the new watcher blocks at its first lock until the timer is
      // set and the entry is listed.
      w.thread = std::thread([this, &w, shows] { watch(w, shows); });
    } catch (const std::system_error& e) {
      QS_WARN(kTarget, "could not watch the session window: {}", e.what());
      unwatched = true;
    }
    if (!unwatched) {
      w.check_timer = clock_.schedule(clock_.now() + kStartCheck, [this, &w] {
        {
          std::lock_guard inner(watch_mu_);
          w.due = true;
          w.check_timer.reset();
        }
        watch_cv_.notify_all();
      });
      watched_.push_back(std::move(watched));
    }
  }
  if (unwatched) {
    {
      std::lock_guard lock(record_mu_);
      // No watcher will lower the count for this window. Left as it is, open would not return to
      // zero and later sessions could not bring the home window back.
      if (record_.open > 0) --record_.open;
    }
    update([](bridge::HomeView& v) { v.opening.reset(); });
  }
  for (auto& t : finished) t.join();
}

void Home::watch(Watched& w, std::uint64_t shows) {
  bool closing = false;
  {
    std::unique_lock lock(watch_mu_);
    watch_cv_.wait(lock, [&] { return w.due || closing_; });
    closing = closing_;
  }
  bool up = false;
  if (!closing) {
    auto ended = w.child.try_wait();
    if (!ended) QS_WARN(kTarget, "could not check the session window: {}", ended.error().to_string());
    // A successful check with no exit value means the child is still running; a failed check
    // counts as not up.
    up = ended && !ended->has_value();
    if (up) {
      {
        std::lock_guard lock(record_mu_);
        if (record_.shows == shows && record_.open > 0 && !record_.hidden) {
          record_.pending = false;
          record_.hidden = true;
        }
      }
      config_.wake();
    }
    update([up](bridge::HomeView& v) {
      v.opening.reset();
      if (!up) v.error = std::string(kOpenFailed);
    });
  }
  (void)w.child.wait();
  {
    std::lock_guard lock(watch_mu_);
    // Set under the lock after the wait on the child, so the destructor signals only children
    // whose watcher has not got this far.
    w.done = true;
    closing = closing_;
  }
  bool shown = false;
  {
    std::lock_guard lock(record_mu_);
    if (record_.open > 0) --record_.open;
    // With two windows open, the first to end takes open from 2 to 1 and nothing follows; the
    // second makes it 0 and the home window returns. If it was not hidden and this window never
    // came up, visibility is left alone.
    if (record_.open == 0) {
      if (record_.hidden || up) {
        record_.pending = true;
        shown = true;
      }
      record_.hidden = false;
    }
  }
  if (shown && !closing) {
    refresh();
    config_.wake();
  }
}

}  // namespace qs::viewer::shell
