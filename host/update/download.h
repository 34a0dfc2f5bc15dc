// `update download`: fetches the asset of the update the last check found
// into `updates` in the configuration folder, streaming it (each piece hashed
// and written as it arrives) into `{name}.{pid}.part`, checks its size and
// SHA-256 and renames it atomically to `{name}`. With --json it prints
// progress lines, at most four a second, before the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "host/account/account_api.h"
#include "host/update/release.h"
#include "host/update/client.h"
#include "protocol/json/write.h"

namespace qs::host::update {

using protocol::JsonValue;

inline constexpr std::chrono::milliseconds kProgressPace{250};

enum class FileMatch { Yes, No, NotFound, Error };
// The item at `path` (not followed when a link) is a regular file of the
// entry's size and SHA-256.
FileMatch file_matches_entry(const std::string& path, const Entry& entry);

struct DownloadEnv {
  const Clock* clock = nullptr;  // the real clock when null (its steady time paces the lines)
  EnvReader env = env_value;
  // Writes one progress line on standard output (flushed).
  std::function<void(std::string_view line)> print;
  // Waits for the rest of the pace before the last line.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds head_timeout{60000};
  std::chrono::milliseconds piece_timeout{60000};
  long pid = 0;  // the process's id when 0
};

// `update download` in `folder`; `json` switches the progress lines on.
Result<JsonValue, account::CallFailure> download_in(const std::string& folder, std::string_view service_base,
                                                bool json, const DownloadEnv& env);
Result<JsonValue, account::CallFailure> download(std::string_view service_base, bool json);

}  // namespace qs::host::update
