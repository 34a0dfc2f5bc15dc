#include "host/cli/config.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "host/cli/cli.h"
#include "host/cli/files.h"
#include "host/cli/process.h"

namespace qs::config {
namespace {

constexpr const char* kNoFolder = "could not determine a config directory for this user";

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
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_dir || !*found->pw_dir) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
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
