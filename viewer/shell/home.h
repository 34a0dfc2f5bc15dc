// The home window's model: the browser sign-in and its wait, the account's
// computer list and its refreshes, and the session windows it opens as
// child processes of this same program (each handed its connect link on
// standard input). `HomeView` is what the page shows; every change of it is
// handed to `notify` after the view lock is released.
//
// Locks: the view, the last refresh and the window record, never held
// together. Account calls and the child's start run through `offload` (the
// blocking pool); the sign-in wait and the periodic refresh run on the
// clock's timers; each session window has a watcher thread of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/result.h"
#include "viewer/app/account.h"
#include "viewer/app/grant.h"
#include "viewer/shell/to_ui.h"

namespace qs::viewer::shell {

// What the home window asks of the account service and of the sign-in
// record. Every call may block.
class HomeAccount {
 public:
  virtual ~HomeAccount() = default;
  // Whether a browser sign-in is under way (its pending record exists).
  virtual bool pending() = 0;
  virtual std::string computer_name() = 0;
  // Starts a browser sign-in; the sign-in page's address.
  virtual Result<std::string> begin(std::string_view computer_name) = 0;
  virtual void cancel() = 0;
  virtual std::optional<std::string> token() = 0;
  virtual account::ApiResult<account::Overview> overview(std::string_view token) = 0;
  virtual account::ApiResult<Grant> grant(std::string_view token, std::string_view device) = 0;
  virtual void sign_out() = 0;
};

// The account calls of this program (viewer/app's account and sign-in).
std::shared_ptr<HomeAccount> system_account();

struct HomeConfig {
  std::shared_ptr<HomeAccount> account;  // system_account() when null
  // The service's site, shown by the page (the account service's address
  // when empty).
  std::string site;
  Clock* clock = nullptr;  // real_clock() when null
  // Runs a blocking job (the blocking pool when not given).
  std::function<void(std::function<void()>)> offload;
  // Queues the page's "home" message with the view and wakes the main thread.
  std::function<void(bridge::HomeView)> notify;
  // Wakes the main thread so that the shell flushes.
  std::function<void()> wake;
  // The program a session window runs (this executable when not given).
  std::function<Result<std::string>()> executable;
  // Told of each session window's process once it has its link (tests).
  std::function<void(pid_t)> started;
};

class Home {
 public:
  // The sign-in wait's step and bound.
  static constexpr Duration kSignInStep = std::chrono::seconds(1);
  static constexpr Duration kSignInLimit = std::chrono::seconds(600);
  // The periodic refresh's interval, and the ages at which it refreshes.
  static constexpr Duration kRefreshInterval = std::chrono::seconds(5);
  static constexpr Duration kFocusedAge = std::chrono::seconds(30);
  static constexpr Duration kUnfocusedAge = std::chrono::seconds(60);
  // A window becoming key refreshes a list older than this.
  static constexpr Duration kFocusAge = std::chrono::seconds(10);
  // A session window still running this long after its start is up.
  static constexpr Duration kStartCheck = std::chrono::milliseconds(600);

  static constexpr std::string_view kSignInFailed = "Could not start signing in. Please try again.";
  static constexpr std::string_view kOpenFailed = "Could not open the session window. Please try again.";
  static constexpr std::string_view kSignedOut = "You were signed out. Sign in again to see your computers.";
  // The argument that makes this program a session window.
  static constexpr std::string_view kGrantArgument = "--home-grant-stdin";

  explicit Home(HomeConfig config);
  // Ends the session windows still watched and waits for their watchers.
  ~Home();
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  // Page actions.
  std::optional<std::string> sign_in();
  void cancel_sign_in();
  void sign_out();
  void refresh();
  void connect(std::string device);

  bool older_than(Duration age) const;
  // The periodic refresh; once only (later calls do nothing).
  void start();
  // Waits for the browser sign-in of `generation` to end.
  void wait_for_sign_in(std::uint64_t generation);
  // A new sign-in generation, replacing any waiting task.
  std::uint64_t next_generation() { return ++generation_; }

  // The home window is shown again (a second launch, the dock): cancels the
  // automatic hide of session windows still starting.
  void show();
  // The visibility the next flush applies, taken (none when none is pending).
  std::optional<bool> take_visibility();
  // The window became key or stopped being key.
  void focus(bool focused);

  bridge::HomeView view() const;
  bool started() const { return started_.load(); }

 private:
  struct Watched;
  void update(const std::function<void(bridge::HomeView&)>& change);
  void sign_in_tick(std::uint64_t generation, Instant began);
  void periodic_tick();
  void open_window(std::string device, std::uint64_t shows);
  void watch(Watched& watched, std::uint64_t shows);
  void fail_open(std::string_view error);

  HomeConfig config_;
  Clock& clock_;
  mutable std::mutex view_mu_;
  bridge::HomeView view_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex refresh_mu_;
  std::optional<Instant> last_refresh_;
  struct Record {
    std::uint64_t open = 0, shows = 0;
    bool hidden = false;
    std::optional<bool> pending;
  };
  std::mutex record_mu_;
  Record record_;
  std::atomic<bool> started_{false};
  std::atomic<bool> focused_{true};

  // Timers of the sign-in wait and the periodic refresh by their own
  // number, cancelled when the model goes; each forgets itself when it fires.
  void after(Duration delay, std::function<void()> fire);
  std::mutex timers_mu_;
  std::atomic<bool> closing_{false};
  std::uint64_t timer_count_ = 0;
  std::map<std::uint64_t, Clock::TimerId> timers_;

  // The session windows' watchers.
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  std::list<std::unique_ptr<Watched>> watched_;
};

}  // namespace qs::viewer::shell
