// The update download: `update download --json` run without a time-out,
// its standard output read as it arrives so each progress line reaches the
// update card at once, cancellable by SIGTERM and then SIGKILL; and the
// app's handlers that turn its progress into a percentage and its answer
// into the installation or a failure on the card.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "base/utf8.h"
#include "menubar/services/texts.h"
#include "menubar/services/update_flows.h"
#include "platform/app_bundle.h"
#include "platform/main_strand.h"

namespace qs::menubar {
namespace {

// A pidfd names one particular process, so the signal cannot hit a stranger that was given the
// same pid later. Failure is ignored, since the process may just have ended.
void send_signal(int pidfd, int sig) {
  if (pidfd >= 0) (void)::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
}

// Whether the process behind `pidfd` still runs (its pidfd not yet readable).
bool still_runs(int pidfd) {
  // A zero time-out makes this a check without waiting. poll ignores a negative descriptor and
  // would also return 0, hence the separate test that keeps "no process" from reading as running.
  pollfd p{pidfd, POLLIN, 0};
  return pidfd >= 0 && ::poll(&p, 1, 0) == 0;
}

// Reads `fd` to its end into `out`.
void read_to_end(int fd, std::string& out) {
  // A read error ends the loop like the end of the stream; what was read so far is kept.
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string trimmed_line_breaks(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::size_t first = 0;
  while (first < text.size() && (text[first] == '\n' || text[first] == '\r')) ++first;
  return text.substr(first);
}

}  // namespace

void UpdateDownload::take_line(std::string_view bytes, std::optional<std::string>& answer,
                               const std::function<void(DownloadProgress)>& progress) {
  // Trimming also removes the "\r" of a "\r\n" ending, since the caller cuts at "\n" alone.
  const std::string text = trimmed_line_breaks(utf8_lossy(bytes));
  if (auto line = read_update_line(text); line && line->progress) {
    progress(*line->progress);
    return;
  }
  if (text.starts_with('{')) answer = text;
}

void UpdateDownload::run(const std::string& executable, std::function<void(DownloadProgress)> progress,
                         std::function<void(Result<HostOutput>)> done) {
  // The thread's copy keeps this object, and through it the poster, alive until `work` returns,
  // even if the flows have already let go of the download.
  auto self = shared_from_this();
  std::thread([self, executable, progress = std::move(progress), done = std::move(done)]() mutable {
    self->work(std::move(executable), std::move(progress), std::move(done));
  }).detach();
}

void UpdateDownload::work(std::string executable, std::function<void(DownloadProgress)> progress,
                          std::function<void(Result<HostOutput>)> done) {
  StrandPoster& strand = *poster_;
  // `done` is moved into the posted work, so `finish` may be called once per run; each path
  // returns right after it.
  auto finish = [&strand, &done](Result<HostOutput> result) {
    strand.post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  };
  auto null_device = open_dev_null();
  auto out = make_pipe();
  auto err = make_pipe();
  if (!null_device || !out || !err) {
    finish(fail("cannot set up the download's pipes"));
    return;
  }
  SpawnOptions options;
  options.argv = {executable, "update", "download", "--json"};
  options.search_path = false;
  options.fds = {{0, null_device->get()}, {1, out->write.get()}, {2, err->write.get()}};
  Result<Child> child = fail("not started");
  {
    // Held across the check and the launch, so a cancel from another thread comes either before,
    // and nothing is spawned, or after, and finds the pidfd to signal.
    std::lock_guard hold(lock_);
    if (cancelled_) {
      finish(fail("the download was cancelled"));
      return;
    }
    child = spawn(options);
    if (!child) {
      finish(fail(child.error()));
      return;
    }
    launched_ = true;
    pid_ = child->pid();
    // A duplicate with its own lifetime, so `cancel` does not depend on the Child object that this
    // thread owns.
    pidfd_.reset(::fcntl(child->pidfd(), F_DUPFD_CLOEXEC, 0));
  }
  // The parent's write ends must be closed, or the reads below would not see the end of the
  // streams after the child exits.
  out->write.reset();
  err->write.reset();
  null_device->reset();

  std::string err_text;
  // Standard error is drained alongside standard output; otherwise a child filling that pipe would
  // block while this thread waits for its standard output.
  std::thread err_reader([fd = err->read.get(), &err_text] { read_to_end(fd, err_text); });

  std::optional<std::string> answer;
  auto on_progress = [&strand, &progress](DownloadProgress p) {
    strand.post([progress, p] { progress(p); });
  };
  std::string buffer;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(out->read.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // A chunk can hold several lines or part of one. With "ab\ncd" in the buffer, "ab" is handled
    // and "cd" waits for the next read.
    std::size_t cut;
    while ((cut = buffer.find('\n')) != std::string::npos) {
      take_line(std::string_view(buffer).substr(0, cut), answer, on_progress);
      buffer.erase(0, cut + 1);
    }
  }
  // The last line may come without a line break.
  if (!buffer.empty()) take_line(buffer, answer, on_progress);
  // err_text belongs to the reader thread until this join.
  err_reader.join();
  auto status = child->wait();
  if (!status) {
    finish(fail(status.error()));
    return;
  }
  HostOutput output;
  output.by_signal = !status->exited;
  // For a child ended by a signal this holds the signal number, so by_signal must be looked at
  // first: SIGTERM gives by_signal true and 15.
  output.exit_code = status->exited ? status->code : status->signal;
  output.stdout_text = answer.value_or("");
  output.stderr_text = utf8_lossy(err_text);
  finish(std::move(output));
}

void UpdateDownload::cancel() {
  int pidfd = -1;
  {
    std::lock_guard hold(lock_);
    if (cancelled_) return;  // a second cancel does nothing more
    cancelled_ = true;
    // With nothing launched yet, the flag alone is enough: `work` sees it under the same lock and
    // does not spawn.
    if (!launched_ || !still_runs(pidfd_.get())) return;
    // The delayed kill gets its own descriptor, because this object may be gone when the grace
    // period ends. The posted work closes it.
    pidfd = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
  }
  if (pidfd < 0) return;
  send_signal(pidfd, SIGTERM);
  strand_.post_after(kDownloadKillGrace, [pidfd] {
    if (still_runs(pidfd)) send_signal(pidfd, SIGKILL);
    ::close(pidfd);
  });
}

bool UpdateDownload::cancelled() {
  std::lock_guard hold(lock_);
  return cancelled_;
}

std::optional<pid_t> UpdateDownload::pid() {
  std::lock_guard hold(lock_);
  if (!launched_) return std::nullopt;
  return pid_;
}

// ---- The app's side ----

void UpdateFlows::start_download(Launcher& app, const std::string& latest) {
  (void)app;
  std::weak_ptr<UpdateFlows> weak = weak_from_this();
  // Weak, so the callbacks do not prolong the run's life; it also serves as the run's identity,
  // compared with `download` when they arrive.
  std::weak_ptr<UpdateDownload> which = download;
  download->run(
      platform::host_program(*platform_.bundle),
      [weak, which](DownloadProgress p) {
        auto self = weak.lock();
        auto d = which.lock();
        if (self && d) self->download_progress(d, p);
      },
      [weak, which, latest](Result<HostOutput> result) {
        auto self = weak.lock();
        auto d = which.lock();
        if (self && d) self->download_done(d, latest, std::move(result));
      });
}

void UpdateFlows::cancel_download() {
  auto app = launcher_.lock();
  // Quitting takes the download out; its late completion changes nothing.
  if (app && !app->update_cancelling) {
    // Emptying `download` makes the run's late callbacks fail their identity check. With
    // update_cancelling set it stays in place instead, so that download_done can still bring the
    // card back to idle.
    if (auto d = std::exchange(download, nullptr)) d->cancel();
    return;
  }
  if (download) download->cancel();
}

void UpdateFlows::download_progress(const std::shared_ptr<UpdateDownload>& which, DownloadProgress progress) {
  auto app = launcher_.lock();
  if (!app || download != which || app->update_cancelling) return;
  app->update_percent = progress.percent();
  app->refresh_window();
}

void UpdateFlows::download_done(const std::shared_ptr<UpdateDownload>& which, const std::string& latest,
                                Result<HostOutput> result) {
  auto app = launcher_.lock();
  if (!app || download != which) return;
  download.reset();
  // A cancelled run is not a failure: whatever its result, even a complete download, the state is
  // reset without an error and nothing is installed.
  if (app->update_cancelling) {
    app->update_cancelling = false;
    app->update_activity = UpdateActivity::Idle;
    app->busy = false;
    app->update_error.reset();
    app->update_retry = false;
    app->update_percent.reset();
    app->refresh_window();
    app->auto_start();
    return;
  }
  if (!result) {
    fail_update(app_texts().no_answer);
    return;
  }
  if (result->by_signal || result->exit_code != 0) {
    fail_update(result->failure());
    return;
  }
  const auto reply = result->reply();
  // The answer must name the version that was offered and an absolute path; another version or a
  // relative path fails the update even with exit code 0.
  if (!reply || !reply->ok.value_or(false) || !reply->version || *reply->version != latest || !reply->path ||
      !reply->path->starts_with('/')) {
    fail_update(result->failure());
    return;
  }
  // Drops a suffix from the first dash: "2.4.0-beta" becomes "2.4.0". Without a dash, find returns
  // npos and the whole text is kept.
  install_update(*reply->path, latest.substr(0, latest.find('-')));
}

}  // namespace qs::menubar
