// Memory thresholds of the background agent and its self-restart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qs::host::agent::memory {

inline constexpr std::string_view kTarget = "quillstone_host::memory";
inline constexpr int kRestartStatus = 75;

struct MemoryThresholds {
  std::uint64_t warn = 1073741824ull;           // 1,024 MB
  std::uint64_t limit = 2147483648ull;          // 2,048 MB, while no viewer is connected
  std::uint64_t session_limit = 4294967296ull;  // 4,096 MB, also during a session

  friend bool operator==(const MemoryThresholds&, const MemoryThresholds&) = default;
};

// The thresholds from QUILLSTONE_MEMORY_LIMIT_MB (N gives N, N and 2N MB,
// saturating); the defaults when it is absent or not a decimal number.
MemoryThresholds limit_mb();
MemoryThresholds thresholds_from(const std::optional<std::string>& value);

// The process's memory use in bytes: resident now and at its peak.
struct Usage {
  std::uint64_t current = 0;
  std::uint64_t peak = 0;
};
std::optional<Usage> usage();
// Reads VmRSS and VmHWM from the text of /proc/self/status.
std::optional<Usage> parse_proc_status(std::string_view text);

// How a restart ends this process.
enum class RestartWay { supervisor, launchd, replacement };
RestartWay restart_way(const std::optional<std::string>& supervised,
                       const std::optional<std::string>& xpc_service_name);
// The replacement's environment: `entries` with QUILLSTONE_REPLACING set to
// `pid` and without QUILLSTONE_MEMORY_LIMIT_MB.
std::vector<std::string> replacement_environment(const std::vector<std::string>& entries, long pid);

// Ends the process with status 75: through the supervisor or launchd when
// there is one, else after starting a copy of itself with the same arguments.
[[noreturn]] void restart_host();

}  // namespace qs::host::agent::memory
