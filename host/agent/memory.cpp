/*
 * Reads the process's memory use from the proc file system, derives the thresholds from the
 * environment and restarts the host when asked. A restart first settles who will bring the host
 * back: a supervisor, launchd or a copy started here. Only the last case spawns anything, and all
 * three end in the same exit status. The parsing and decision functions take their input as
 * arguments, while thin wrappers fetch it from the environment or the system.
 */
#include "host/agent/memory.h"

#include <unistd.h>

#include <cstdlib>

#include "base/cmdline.h"
#include "base/env.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/utf8.h"
#include "host/local/launch_agent.h"
#include "base/files.h"
#include "program/process.h"
#include "base/process.h"

namespace qs::host::agent::memory {
namespace {

constexpr std::uint64_t kMiB = 1048576;

std::optional<std::uint64_t> kib_field(std::string_view text, std::string_view name) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // The colon must follow the name directly, so a longer field name with the same beginning does
    // not match.
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') {
      continue;
    }
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    const auto kib = cmdline::parse_decimal(line.substr(0, digits));
    if (!kib) return std::nullopt;
    // The field counts KiB: "VmRSS:  2048 kB" gives 2,097,152 bytes. A huge value saturates
    // instead of wrapping to a small one.
    return saturating_mul<std::uint64_t>(*kib, 1024);
  }
  return std::nullopt;
}

// Starts the copy with its standard streams on the null device, not waited for.
Result<pid_t> start_replacement(std::vector<std::string> argv) {
  auto null = QS_TRY(open_dev_null());
  SpawnOptions options;
  options.argv = std::move(argv);
  // The caller puts the full path of the executable in the first argument, so no search is needed.
  options.search_path = false;
  options.env = replacement_environment(environment_entries(), static_cast<long>(::getpid()));
  options.fds = {{0, null.get()}, {1, null.get()}, {2, null.get()}};
  Child child = QS_TRY(spawn(options));
  return child.pid();
}

}  // namespace

MemoryThresholds thresholds_from(const std::optional<std::string>& value) {
  if (!value || !is_valid_utf8(*value)) return {};
  const auto n = cmdline::parse_decimal(*value);
  if (!n) return {};
  MemoryThresholds t;
  // A value of 512 gives 512 MB for warning and limit and 1,024 MB during a session. With both
  // equal, an idle host restarts without a warning first.
  t.warn = t.limit = saturating_mul<std::uint64_t>(*n, kMiB);
  t.session_limit = saturating_mul<std::uint64_t>(t.limit, 2);
  return t;
}

MemoryThresholds limit_mb() { return thresholds_from(env_value("QUILLSTONE_MEMORY_LIMIT_MB")); }

std::optional<Usage> parse_proc_status(std::string_view text) {
  const auto current = kib_field(text, "VmRSS");
  if (!current) return std::nullopt;
  const auto peak = kib_field(text, "VmHWM");
  // A missing peak falls back to the current use, and the peak is never reported below it.
  return Usage{*current, peak ? std::max(*peak, *current) : *current};
}

std::optional<Usage> usage() {
  auto text = read_whole_file("/proc/self/status");
  if (!text) return std::nullopt;
  return parse_proc_status(*text);
}

RestartWay restart_way(const std::optional<std::string>& supervised,
                       const std::optional<std::string>& xpc_service_name) {
  // Being set is what counts, not the text, and a supervisor takes precedence over launchd.
  if (supervised && is_valid_utf8(*supervised)) return RestartWay::supervisor;
  if (xpc_service_name && *xpc_service_name == local::kLabel) return RestartWay::launchd;
  return RestartWay::replacement;
}

std::vector<std::string> replacement_environment(const std::vector<std::string>& entries, long pid) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    // An entry without '=' counts as a name in full. Dropping an old QUILLSTONE_REPLACING leaves
    // just the one added below.
    const auto name = std::string_view(e).substr(0, e.find('='));
    if (name == "QUILLSTONE_MEMORY_LIMIT_MB" || name == "QUILLSTONE_REPLACING") continue;
    out.push_back(e);
  }
  out.push_back("QUILLSTONE_REPLACING=" + std::to_string(pid));
  return out;
}

void restart_host() {
  const RestartWay way = restart_way(env_value("QUILLSTONE_SUPERVISED"), env_value("XPC_SERVICE_NAME"));
  if (way == RestartWay::replacement) {
    auto exe = current_executable();
    if (!exe) {
      QS_ERROR(kTarget, "could not find the host executable: {}", exe.error().to_string());
    } else {
      std::vector<std::string> argv = process_arguments();
      // Makes sure there is a first element to overwrite with the executable's path.
      if (argv.empty()) argv.emplace_back();
      argv.front() = *exe;
      auto started = start_replacement(std::move(argv));
      if (!started) {
        QS_ERROR(kTarget, "could not start a replacement host: {}", started.error().to_string());
      } else {
        QS_INFO(kTarget, "started replacement host (pid {})", *started);
      }
    }
  }
  // Reached even when no replacement could be started; the process ends in any case.
  std::exit(kRestartStatus);
}

}  // namespace qs::host::agent::memory
