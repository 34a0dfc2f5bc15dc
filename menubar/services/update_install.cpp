// The installation steps around the bundle installer: preparing off the
// strand, stopping the host agent (10 s at most), ending this installation's
// viewer apps (asked, then forced, 2 s each), the swap, and ending the app
// for the relaunch. Every failure shows the one installation text.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "menubar/services/texts.h"
#include "menubar/services/update_flows.h"
#include "menubar/services/update_installer.h"
#include "platform/app_bundle.h"
#include "platform/main_strand.h"
#include "platform/user_defaults.h"

namespace qs::menubar {
namespace {

// Waits until every pidfd is readable (its process ended) or `limit` has
// passed; true when all ended.
bool wait_all_ended(const std::vector<UniqueFd>& pidfds, Duration limit) {
  // One deadline covers the whole list. With a limit of 2 s, if the first process ends after 1.5
  // s, the next has 0.5 s left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& fd : pidfds) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd.get(), POLLIN, 0};
      // Clamped at 0 because a negative time-out would make poll wait without end. Once the
      // deadline has passed, a process that has already ended still counts as ended.
      const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      break;
    }
  }
  return true;
}

}  // namespace

void UpdateFlows::install_update(const std::string& archive, const std::string& version) {
  auto app = launcher_.lock();
  if (!app) return;
  app->update_activity = UpdateActivity::Installing;
  app->refresh_window();
  std::vector<std::string> keys = platform_.keys;
  auto installer = std::make_shared<BundleInstaller>(
      platform_.bundle->root(), archive, version,
      platform_.identifier.empty() ? std::string(kBundleIdentifier) : platform_.identifier, std::move(keys));
  std::weak_ptr<UpdateFlows> weak = weak_from_this();
  std::shared_ptr<StrandPoster> strand = poster_;
  // Preparing runs on its own thread to keep the strand free. The result returns through the
  // poster, which drops it if the flows have closed.
  std::thread([weak, strand, installer] {
    auto prepared = installer->prepare();
    if (!prepared) installer->clean_up();
    strand->post([weak, installer, ok = static_cast<bool>(prepared)] {
      auto self = weak.lock();
      if (!self) return;
      if (!ok)
        self->fail_update(app_texts().install_update);
      else
        self->stop_for_update(installer);
    });
  }).detach();
}

void UpdateFlows::stop_for_update(std::shared_ptr<BundleInstaller> installer) {
  auto app = launcher_.lock();
  if (!app) return;
  // Stored before the host is stopped, while the earlier running state is still known; fail_update
  // removes it if the installation does not go through.
  if (platform_.defaults) (void)platform_.defaults->set(Launcher::kUpdateHostKey, app->update_began_running);
  // Shared by the host's stop and the time limit. Whichever comes first sets it and proceeds; the
  // other finds it set and does nothing, so the installation cannot both go on and be reported as
  // failed by the limit.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<UpdateFlows> weak = weak_from_this();
  std::shared_ptr<StrandPoster> poster = poster_;
  platform::MainStrand* strand = platform_.strand;
  app->stop_host([weak, flag, installer] {
    if (flag->exchange(true)) return;
    if (auto self = weak.lock()) self->close_viewers_and_install(installer);
  });
  strand->post_after(platform_.stop_limit, [weak, flag, poster, installer] {
    if (flag->exchange(true)) return;
    // The clean-up leaves the strand, and the failure is posted after it, so the files are dealt
    // with before a retry is offered.
    std::thread([weak, poster, installer] {
      installer->clean_up();
      poster->post([weak] {
        if (auto self = weak.lock()) self->fail_update(app_texts().install_update);
      });
    }).detach();
  });
}

void UpdateFlows::close_viewers_and_install(std::shared_ptr<BundleInstaller> installer) {
  std::vector<UniqueFd> pidfds;
  for (const auto& viewer : installation_viewers()) {
    // The descriptor is kept for the waits and a later SIGKILL, so both concern this same process
    // even if its pid is reused meanwhile.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, viewer.pid, 0));
    if (fd < 0) continue;  // already gone
    pidfds.emplace_back(fd);
    (void)::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
  }
  std::weak_ptr<UpdateFlows> weak = weak_from_this();
  std::shared_ptr<StrandPoster> strand = poster_;
  std::thread([weak, strand, installer, pidfds = std::move(pidfds)] {
    // Without viewers the list is empty and this returns true at once.
    bool ended = wait_all_ended(pidfds, kViewerQuitWait);
    if (!ended) {
      for (const auto& fd : pidfds) (void)::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
      ended = wait_all_ended(pidfds, kViewerQuitWait);
    }
    // The swap is attempted once all viewers have ended; one that outlasts even SIGKILL's wait
    // makes the installation fail. The clean-up follows in either case.
    const bool installed = ended && static_cast<bool>(installer->install());
    installer->clean_up();
    strand->post([weak, installed] {
      auto self = weak.lock();
      auto app = self ? self->launcher_.lock() : nullptr;
      if (!app) return;
      if (!installed) {
        self->fail_update(app_texts().install_update);
        return;
      }
      // Set before quit, so the quitting code can already see that this end belongs to an update.
      app->ending_for_update = true;
      app->quit(QuitReason::User);
    });
  }).detach();
}

}  // namespace qs::menubar
