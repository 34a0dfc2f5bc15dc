/*
 * Downloads the update recorded in update.json and answers with the absolute path of the checked
 * file. `download_in` decides whether there is an update and verifies its signature, then hands
 * the entry to a `Downloader`, whose `run` either accepts a matching file already in place or
 * streams a new one into a part file and renames it. Both ways end in `finish`, which hashes the
 * final file once more. The part file's path is also kept in a global buffer, so that a signal
 * handler can remove it.
 */
#include "host/update/download.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/utf8.h"
#include "host/local/config.h"
#include "program/console.h"
#include "host/update/check.h"
#include "host/update/signature.h"
#include "host/update/version.h"

namespace qs::host::update {
namespace {

constexpr std::string_view kNoneText = "Quillstone is up to date.";
constexpr std::string_view kVerificationText =
    "The update could not be verified, so it was not installed. Please try again later.";
constexpr std::string_view kNetworkText = "Could not download the update. Check your connection and try again.";

account::CallFailure none() { return {"none", std::string(kNoneText)}; }
account::CallFailure unverified() { return {"verification", std::string(kVerificationText)}; }
account::CallFailure network() { return {"network", std::string(kNetworkText)}; }
account::CallFailure disk(const Error& error) { return {"disk", "Could not save the update: " + error.text() + "."}; }
account::CallFailure disk_errno(int err) { return disk(Error(errno_text(err))); }

std::string progress_line(std::uint64_t received, std::uint64_t total) {
  return "{\"progress\":{\"received\":" + std::to_string(received) + ",\"total\":" + std::to_string(total) + "}}\n";
}

// Closes its descriptor on each way out of a scope; setting `fd` to -1 takes the descriptor out of
// its care.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The part file of the download under way, removed when SIGINT or SIGTERM
// ends the command (the app's cancel) before the signal takes its course.
char g_part_path[4096];

// Calls only async-signal-safe functions. The raised signal stays blocked until this handler
// returns, then acts by default, so the parent sees a process ended by that signal.
void remove_part_and_end(int sig) {
  if (g_part_path[0]) ::unlink(g_part_path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// While alive, SIGINT and SIGTERM remove the part file first.
class PartGuard {
 public:
  explicit PartGuard(const std::string& path) {
    // The buffer needs room for the closing zero: 4095 bytes fit, 4096 do not. A longer path
    // leaves the guard unarmed and the signal handling unchanged.
    if (path.size() >= sizeof g_part_path) return;
    // The path is in place before the handlers are installed, so the handler cannot meet a
    // half-written one.
    std::memcpy(g_part_path, path.c_str(), path.size() + 1);
    struct sigaction act {};
    act.sa_handler = remove_part_and_end;
    ::sigemptyset(&act.sa_mask);
    ::sigaction(SIGINT, &act, &old_int_);
    ::sigaction(SIGTERM, &act, &old_term_);
    armed_ = true;
  }
  ~PartGuard() {
    if (!armed_) return;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    // Cleared only after the old handlers are back, since ours reads the buffer.
    g_part_path[0] = 0;
  }
  PartGuard(const PartGuard&) = delete;
  PartGuard& operator=(const PartGuard&) = delete;

 private:
  bool armed_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// Removes the part files of this entry left by downloads whose process has
// gone (one killed outright cannot remove its own).
void remove_dead_parts(const std::string& folder, const std::string& name, long own_pid) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view file = e->d_name;
    if (!file.starts_with(name + ".") || !file.ends_with(".part")) continue;
    // The 6 is the dot after the name plus ".part": for name "a.dmg" and file "a.dmg.123.part", 14
    // - 5 - 6 leaves the 3 characters "123".
    const std::string_view digits = file.substr(name.size() + 1, file.size() - name.size() - 6);
    // Nine digits at most keep the number within a 32-bit pid and keep `std::stol` from throwing.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    const long pid = std::stol(std::string(digits));
    // A pid of 0 must not reach `kill`, where it means the whole process group.
    if (pid == own_pid || pid <= 0) continue;
    // Signal 0 only probes. ESRCH alone proves the process gone; EPERM, for one, means it lives
    // under another user, so its file stays.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(::dirfd(dir), e->d_name, 0);
  }
  ::closedir(dir);
}

// The download proper, from the plausibility check to the final file.
class Downloader {
 public:
  // Keeps references to the entry, client and environment, which must outlive this object;
  // `download_in` holds them for the whole run.
  Downloader(const std::string& folder, const Entry& entry, const UpdateClient& client, bool json,
             const DownloadEnv& env)
      : entry_(entry), client_(client), json_(json), env_(env),
        clock_(env.clock ? *env.clock : real_clock()) {
    updates_ = join_path(folder, kUpdatesFolder);
  }

  Result<std::string, account::CallFailure> run() {
    // Comes before the name is joined into a path or a URL.
    if (!entry_is_plausible(entry_)) return unexpected(unverified());
    final_path_ = join_path(updates_, entry_.name);
    const long pid = env_.pid ? env_.pid : static_cast<long>(::getpid());
    part_path_ = final_path_ + "." + std::to_string(pid) + ".part";
    // Starts the pace, so the first progress line waits a full `kProgressPace` as well.
    last_progress_ = clock_.now();
    switch (file_matches_entry(final_path_, entry_)) {
      // A complete file from an earlier run needs no request.
      case FileMatch::Yes: return finish();
      case FileMatch::Error: return unexpected(disk(Error("the downloaded file cannot be examined")));
      // A file with other content is left alone until the rename replaces it.
      case FileMatch::No:
      case FileMatch::NotFound: break;
    }
    remove_dead_parts(updates_, entry_.name, pid);
    // Armed before the part file is created, so a signal cannot fall between the two and leave the
    // file behind.
    PartGuard guard(part_path_);
    auto created = write_private_file(part_path_, "");
    if (!created) return unexpected(disk(created.error()));
    auto fetched = fetch_into_part();
    if (!fetched) {
      ::unlink(part_path_.c_str());
      return unexpected(std::move(fetched).error());
    }
    return finish();
  }

 private:
  Result<void, account::CallFailure> fetch_into_part() {
    Fd file;
    // There is no O_CREAT: the file must exist from `write_private_file`, and a link in its place
    // is refused.
    file.fd = ::open(part_path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (file.fd < 0) return unexpected(disk_errno(errno));

    std::uint64_t received = 0;
    crypto::Sha256 hash;
    std::optional<account::CallFailure> failure;
    http::StreamLimits limits;
    limits.head_timeout = env_.head_timeout;
    limits.piece_timeout = env_.piece_timeout;
    const std::string route = std::string(kDownloadsRoute) + entry_.name;
    auto outcome = http_get(client_, route, limits, [&](std::string_view piece) {
      // `received` never exceeds the entry's size, so the subtraction cannot wrap. With size 100
      // and 90 received, a piece of 11 is refused before any of it is written.
      if (piece.size() > entry_.size - received) {
        failure = unverified();  // more bytes than the entry's size
        return false;
      }
      received += piece.size();
      hash.update(as_bytes(piece));
      if (auto written = write_all(file.fd, piece); !written) {
        failure = disk(written.error());
        return false;
      }
      // The line for the full size is left to `finish`, so it is not printed twice.
      if (received < entry_.size && clock_.now() - last_progress_ >= kProgressPace) {
        print_progress(received);
        last_progress_ = clock_.now();
      }
      return true;
    });
    if (!outcome) return unexpected(network());
    // Looked at before `body_error`, so an oversized body or a failed write keeps its own reason
    // instead of "network".
    if (failure) return unexpected(*failure);
    if (outcome->body_error) return unexpected(network());
    const auto digest = hash.digest();
    // Catches a body that ended early as well as one with the right length but other bytes.
    if (received != entry_.size || hex_encode(digest) != entry_.sha256) return unexpected(unverified());
    // The data is flushed before the rename, so the final name is not given to content still
    // waiting to be written.
    if (::fsync(file.fd) != 0) return unexpected(disk_errno(errno));
    const int fd = file.fd;
    // Given up first, so that the destructor does not close the same number again.
    file.fd = -1;
    if (::close(fd) != 0) return unexpected(disk_errno(errno));

    // Another process may have finished the same download meanwhile; its file is kept and our part
    // dropped.
    if (file_matches_entry(final_path_, entry_) == FileMatch::Yes) {
      if (::unlink(part_path_.c_str()) != 0) return unexpected(disk_errno(errno));
      return {};
    }
    if (::rename(part_path_.c_str(), final_path_.c_str()) != 0) {
      // Saved because the system calls in `file_matches_entry` may overwrite `errno`.
      const int err = errno;
      if (file_matches_entry(final_path_, entry_) == FileMatch::Yes) {
        if (::unlink(part_path_.c_str()) != 0) return unexpected(disk_errno(errno));
        return {};
      }
      return unexpected(disk_errno(err));
    }
    return {};
  }

  // Waits out the pace before the last line: 100 ms after the previous one it sleeps 150 + 1 ms.
  // Without a `sleep` function it prints at once.
  Result<std::string, account::CallFailure> finish() {
    const auto since = clock_.now() - last_progress_;
    if (since < kProgressPace && env_.sleep)
      env_.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kProgressPace - since) +
                 std::chrono::milliseconds(1));
    print_progress(entry_.size);
    // Reads the file back from disk, whichever way it came there, and deletes it on a mismatch so
    // that a later run starts afresh.
    if (file_matches_entry(final_path_, entry_) != FileMatch::Yes) {
      ::unlink(final_path_.c_str());
      return unexpected(unverified());
    }
    std::string path = final_path_;
    // The configuration folder may be relative; the caller gets a path that does not depend on
    // this process's working directory.
    if (path.empty() || path.front() != '/') {
      char cwd[4096];
      if (!::getcwd(cwd, sizeof cwd)) return unexpected(disk_errno(errno));
      path = join_path(cwd, path);
    }
    // The path goes into a JSON answer, whose texts must be valid UTF-8.
    if (!is_valid_utf8(path))
      return unexpected(account::CallFailure{"disk", "Could not save the update: its folder has a name that is not text."});
    return path;
  }

  void print_progress(std::uint64_t received) {
    if (json_ && env_.print) env_.print(progress_line(received, entry_.size));
  }

  const Entry& entry_;
  const UpdateClient& client_;
  bool json_;
  const DownloadEnv& env_;
  const Clock& clock_;
  std::string updates_;
  std::string final_path_;
  std::string part_path_;
  Instant last_progress_{};
};

}  // namespace

FileMatch file_matches_entry(const std::string& path, const Entry& entry) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? FileMatch::NotFound : FileMatch::Error;
  // The size comparison spares reading and hashing a file that cannot match.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != entry.size) return FileMatch::No;
  Fd file;
  // O_NOFOLLOW repeats the link rule, as the item may have been swapped since `lstat`.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (file.fd < 0) return FileMatch::Error;
  crypto::Sha256 hash;
  std::uint64_t count = 0;
  std::string block(65536, '\0');
  for (;;) {
    const ssize_t n = ::read(file.fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileMatch::Error;
    if (n == 0) break;
    count += static_cast<std::uint64_t>(n);
    // Stops early on a file that grows while it is read.
    if (count > entry.size) return FileMatch::No;
    hash.update(as_bytes(std::string_view(block.data(), static_cast<std::size_t>(n))));
  }
  return count == entry.size && hex_encode(hash.digest()) == entry.sha256 ? FileMatch::Yes : FileMatch::No;
}

Result<JsonValue, account::CallFailure> download_in(const std::string& folder, std::string_view service_base,
                                                bool json, const DownloadEnv& env) {
  auto state = read_state(folder);
  if (!state || !state->entry) return unexpected(none());
  const Entry entry = *state->entry;
  // The stored entry may be the version now running, for instance after an installation; any
  // answer but `Newer::Yes` counts as no update.
  if (is_newer(entry.version, kProgramVersion) != Newer::Yes) return unexpected(none());
  // Verified again here because the entry comes from a file on disk, not straight from the check.
  if (entry.platform != kPlatform || !verify_signature(entry, release_keys())) return unexpected(unverified());
  auto client = update::client(service_base, env.env);
  if (!client) return unexpected(network());
  Downloader downloader(folder, entry, *client, json, env);
  const std::string path = QS_TRY(downloader.run());
  JsonValue v = JsonValue::object();
  v["ok"] = true;
  v["path"] = path;
  v["version"] = std::string(display_version(entry.version));
  return v;
}

Result<JsonValue, account::CallFailure> download(std::string_view service_base, bool json) {
  auto folder = local::config::folder();
  if (!folder) return unexpected(disk(folder.error()));
  DownloadEnv env;
  env.print = [](std::string_view line) { program::write_stream(stdout, line); };
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return download_in(*folder, service_base, json, env);
}

}  // namespace qs::host::update
