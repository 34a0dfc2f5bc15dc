#include "host/local/config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "program/process.h"
#include "program/config_folder.h"
#include "protocol/json/wire.h"

namespace qs::host::local {

bool synthetic_capture_on() { return env_present("QUILLSTONE_SYNTHETIC"); }

}  // namespace qs::host::local

namespace qs::host::local::config {
namespace {

constexpr const char* kNoFolder = "could not determine a config directory for this user";

Result<std::string> file_in_folder(std::string_view name) {
  if (auto dir = env_value("QUILLSTONE_CONFIG_DIR")) return join_path(*dir, name);
  auto home = program::home_folder();
  if (!home) return fail(kNoFolder);
  return join_path(join_path(join_path(*home, "Library/Application Support"),
                             "com.quillstone.quillstone-host"),
                   name);
}

}  // namespace

Result<std::string> path() { return file_in_folder("config.json"); }

Result<std::string> folder() {
  const std::string p = QS_TRY(path());
  std::string stripped = p;
  while (stripped.size() > 1 && stripped.back() == '/') stripped.pop_back();
  if (stripped.empty() || stripped == "/") return fail("the config file has no folder");
  return parent_folder(stripped);
}

Result<std::string> log_path() { return file_in_folder("host.log"); }

}  // namespace qs::host::local::config

namespace qs::host::local::config {

std::string to_text(const Config& c) { return protocol::to_indented(c); }

bool migrate(Config& c) {
  if (c.settings_revision >= kSettingsRevision) return false;
  if (c.max_fps == 60 && c.settings_revision < 2) c.max_fps = 240;
  if (c.max_bitrate_kbps <= 100000) c.max_bitrate_kbps = 100000;
  c.settings_revision = kSettingsRevision;
  return true;
}

}  // namespace qs::host::local::config

namespace qs::host::local {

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

// Reads and parses config.json; nothing when it does not exist.
Result<std::optional<Config>> read_stored(const std::string& p) {
  auto text = QS_TRY(program::read_checked_file(p));
  if (!text) return std::optional<Config>();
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
    if (auto lock = config::take_update_lock()) {
      if (auto again = read_stored(p); again && *again) c = std::move(**again);
    }
    if (config::migrate(c)) (void)save(c);
  }
  return c;
}

Result<void> Config::update(Config& working, const std::function<void(Config&)>& change) {
  const std::string p = QS_TRY(config::path());
  auto lock = QS_TRY(config::take_update_lock());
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
  return write_private_file(p, config::to_text(config));
}

}  // namespace qs::host::local

namespace qs::host::local::config {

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

}  // namespace qs::host::local::config

namespace qs::host::local::config {

Result<program::UpdateLock> take_update_lock() {
  const std::string dir = QS_TRY(folder());
  auto lock = program::UpdateLock::take(dir, kLockName);
  if (lock || lock.error().causes().empty()) return lock;
  // A lock file that could not be made in a folder that is there means the
  // folder cannot be written in (a read-only one, say): told as every store
  // into the folder tells it. A refused existing lock file keeps its text.
  struct stat st {};
  if (::lstat(join_path(dir, kLockName).c_str(), &st) == 0) return lock;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return lock;
  return fail(Error(lock.error().causes().front()).context(fmt::format("could not write in {}", dir)));
}

}  // namespace qs::host::local::config
