#include "host/cli/config.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

#include "base/env.h"
#include "host/cli/cli.h"
#include "host/cli/files.h"
#include "host/cli/process.h"
#include "protocol/json/wire.h"

namespace qs::config {
namespace {

constexpr const char* kNoFolder = "could not determine a config directory for this user";

// A text field of this user's record in the user database, if present.
std::optional<std::string> user_record_text(char* passwd::*field) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !(found->*field) ||
      !*(found->*field)) {
    return std::nullopt;
  }
  return std::string(found->*field);
}

Result<std::string> file_in_folder(std::string_view name) {
  if (auto dir = env_value("QUILLSTONE_CONFIG_DIR")) return join_path(*dir, name);
  auto home = home_folder();
  if (!home) return fail(kNoFolder);
  return join_path(join_path(join_path(*home, "Library/Application Support"),
                             "com.quillstone.quillstone-host"),
                   name);
}

}  // namespace

std::optional<std::string> home_folder() {
  if (auto h = env_value("HOME"); h && !h->empty()) return h;
  return user_record_text(&passwd::pw_dir);
}

Result<std::string> path() { return file_in_folder("config.json"); }

Result<std::string> folder() {
  const std::string p = QS_TRY(path());
  std::string stripped = p;
  while (stripped.size() > 1 && stripped.back() == '/') stripped.pop_back();
  if (stripped.empty() || stripped == "/") return fail("the config file has no folder");
  return parent_folder(stripped);
}

Result<std::string> log_path() { return file_in_folder("host.log"); }

}  // namespace qs::config

namespace qs::config {
namespace {

void add_line(std::string& out, int indent, std::string_view key, std::string_view value, bool last) {
  out.append(static_cast<std::size_t>(indent), ' ');
  protocol::write_string(out, key);
  out += ": ";
  out += value;
  if (!last) out += ',';
  out += '\n';
}

std::string json_quoted(std::string_view s) {
  std::string out;
  protocol::write_string(out, s);
  return out;
}

}  // namespace

std::string to_text(const Config& c) {
  std::string out = "{\n";
  add_line(out, 2, "apiBase", json_quoted(c.api_base), false);
  if (!c.pairing) {
    add_line(out, 2, "pairing", "null", false);
  } else {
    const api::Pairing& p = *c.pairing;
    std::string inner = "{\n";
    add_line(inner, 4, "deviceId", json_quoted(p.device_id), false);
    add_line(inner, 4, "deviceName", json_quoted(p.device_name), false);
    add_line(inner, 4, "agentToken", json_quoted(p.agent_token), false);
    add_line(inner, 4, "signalingChannel", json_quoted(p.signaling_channel), false);
    if (!p.realtime) {
      add_line(inner, 4, "realtime", "null", true);
    } else {
      std::string rt = "{\n";
      add_line(rt, 6, "url", json_quoted(p.realtime->url), false);
      add_line(rt, 6, "anonKey", json_quoted(p.realtime->anon_key), true);
      rt += "    }";
      add_line(inner, 4, "realtime", rt, true);
    }
    inner += "  }";
    add_line(out, 2, "pairing", inner, false);
  }
  add_line(out, 2, "linkConfirmationPending", c.link_confirmation_pending ? "true" : "false", false);
  add_line(out, 2, "maxFps", std::to_string(c.max_fps), false);
  add_line(out, 2, "maxBitrateKbps", std::to_string(c.max_bitrate_kbps), false);
  add_line(out, 2, "encoder", json_quoted(encode::to_text(c.encoder)), false);
  add_line(out, 2, "matchDisplay", c.match_display ? "true" : "false", false);
  add_line(out, 2, "settingsRevision", std::to_string(c.settings_revision), true);
  out += "}";
  return out;
}

bool migrate(Config& c) {
  if (c.settings_revision >= kSettingsRevision) return false;
  if (c.max_fps == 60 && c.settings_revision < 2) c.max_fps = 240;
  if (c.max_bitrate_kbps <= 100000) c.max_bitrate_kbps = 100000;
  c.settings_revision = kSettingsRevision;
  return true;
}

}  // namespace qs::config

namespace qs {

Config Config::defaults() {
  Config c;
  c.api_base = std::string(kDefaultApiBase);
  return c;
}

namespace {

// The reader names the value it refused ("invalid type: string \"…\""); in
// config.json that value could be the agent token or the access key, and the
// failure text reaches standard error and the apps. Text values are left out.
std::string without_text_values(const std::string& message) {
  std::string out;
  std::size_t i = 0;
  constexpr std::string_view kOpen = "string \"";
  while (i < message.size()) {
    const auto at = message.find(kOpen, i);
    if (at == std::string::npos) {
      out.append(message, i, std::string::npos);
      break;
    }
    out.append(message, i, at - i + kOpen.size());
    std::size_t j = at + kOpen.size();
    while (j < message.size() && message[j] != '"') j += message[j] == '\\' ? 2 : 1;
    out += "\u2026\"";
    i = j + 1;
  }
  return out;
}

// This user's name for the texts that say how to fix ownership (the number
// when the user database has no name).
std::string user_name() {
  return config::user_record_text(&passwd::pw_name).value_or(std::to_string(::geteuid()));
}

// Refuses a configuration folder that someone else could have changed (as
// OpenSSH does for its keys): one that belongs to another user, or one that
// other users may write and that we cannot make private. A folder of ours
// that group or others may write is made private (0700), unless it is a
// shared folder with the sticky bit such as /tmp.
Result<void> check_folder(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // created private on the first save
    return fail(Error(errno_text(errno)).context(fmt::format("could not check {}", folder)));
  }
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format(
        "the configuration folder {} belongs to another user, who could change it; remove it, or make it "
        "yours with: chown {} '{}'",
        folder, user_name(), folder));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  if ((st.st_mode & S_ISVTX) != 0 || ::chmod(folder.c_str(), 0700) != 0) {
    return fail(fmt::format(
        "the configuration folder {} may be changed by other users; use a private folder (chmod 700 '{}')",
        folder, folder));
  }
  return {};
}

// Refuses a config.json that someone else wrote or could write.
Result<void> check_file(const std::string& path, const struct stat& st) {
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("{} belongs to another user, who could change it; remove it, or make it yours with: "
                            "chown {} '{}'",
                            path, user_name(), path));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(fmt::format("{} may be changed by other users (mode {:04o}); make it private with: chmod 600 '{}'",
                            path, st.st_mode & 07777, path));
  }
  return {};
}

// Reads and parses config.json; nothing when it does not exist.
Result<std::optional<Config>> read_stored(const std::string& p) {
  QS_TRY(check_folder(parent_folder(p)));
  struct stat st {};
  auto text = read_whole_file(p, kMaxReadBytes, &st);
  if (!text) {
    if (text.error().missing) return std::optional<Config>();
    return fail(std::move(text).error().error.context(fmt::format("could not read {}", p)));
  }
  QS_TRY(check_file(p, st));
  auto parsed = config::from_text(*text);
  if (!parsed) {
    return fail(Error(without_text_values(parsed.error().to_string()))
                    .context(fmt::format("config at {} is not valid JSON", p)));
  }
  return std::optional<Config>(std::move(*parsed));
}

}  // namespace

Result<Config> Config::load() {
  const std::string p = QS_TRY(config::path());
  auto stored = QS_TRY(read_stored(p));
  if (!stored) return defaults();
  Config c = std::move(*stored);
  if (c.settings_revision < kSettingsRevision) {
    // The migration stores the record: read it again under the update lock
    // so that no concurrent change is undone. Its failures are ignored.
    if (auto lock = config::UpdateLock::take()) {
      if (auto again = read_stored(p); again && *again) c = std::move(**again);
    }
    if (config::migrate(c)) (void)save(c);
  }
  return c;
}

Result<void> Config::update(Config& working, const std::function<void(Config&)>& change) {
  const std::string p = QS_TRY(config::path());
  auto lock = QS_TRY(config::UpdateLock::take());
  auto stored = QS_TRY(read_stored(p));
  Config c = stored ? std::move(*stored) : defaults();
  config::migrate(c);
  change(c);
  QS_TRY(save(c));
  working = std::move(c);
  return {};
}

Result<void> Config::save(const Config& config) {
  const std::string p = QS_TRY(config::path());
  return config::write_private_file(p, config::to_text(config));
}

}  // namespace qs

namespace qs::config {

Result<Config> from_text(std::string_view text) {
  Config c = QS_TRY(protocol::read_text<Config>(text));
  // A file without the key takes the service's default address (the record's
  // declared default is the empty text). The text read fine above, so it is
  // one object (or the array form, which names no keys).
  if (c.api_base.empty()) {
    auto value = protocol::parse_value(text);
    const bool given = value && value->is_object() && value->contains("apiBase");
    if (!given) c.api_base = std::string(kDefaultApiBase);
  }
  return c;
}

}  // namespace qs::config

namespace qs::config {

Result<UpdateLock> UpdateLock::take() {
  const std::string dir = QS_TRY(folder());
  if (auto r = create_folders(dir, 0700); !r) {
    return fail(std::move(r).error().context(fmt::format("could not create {}", dir)));
  }
  const std::string p = join_path(dir, kLockName);
  // Opened as every file changed in place is: no planted link is followed.
  auto fd = open_in_place(p, InPlace::append, 0600);
  if (!fd) return fail(std::move(fd).error().context(fmt::format("could not lock {}", p)));
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(Error(errno_text(errno)).context(fmt::format("could not lock {}", p)));
  }
  UpdateLock lock;
  lock.fd_ = std::move(*fd);
  return lock;
}

}  // namespace qs::config
