// The client of the update requests (release manifest and release files).
//
// Its base address is the service address, or QUILLSTONE_UPDATE_BASE when
// that is a usable https address (plain http only to this machine). It
// follows redirects itself, at most five, and every target passes the same
// address rule as the base: a redirect never leaves https, and reaches plain
// http only towards a loopback host while the base itself is loopback http.
// Nothing here changes which keys sign an update.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/http_client.h"
#include "base/result.h"

namespace qs::host::update {

inline constexpr std::string_view kUpdateBaseVariable = "QUILLSTONE_UPDATE_BASE";
inline constexpr std::chrono::milliseconds kUpdateTimeout{15000};
inline constexpr int kMaxRedirects = 5;

// The address rule of the base and every redirect target: a host, no user
// name or password, and https; or, when `allow_http`, http to a loopback
// host (127.0.0.0/8, ::1, "localhost" in any case). Nothing is resolved.
bool is_allowed_base_url(std::string_view url, bool allow_http);
// The host of an absolute URL is a loopback host.
bool is_loopback_host(std::string_view url);

struct UpdateClient {
  std::string base;  // an absolute URL
  std::chrono::milliseconds time_out = kUpdateTimeout;
  bool http_mode = false;  // the base is loopback http
  http::Client http;
};

// Reads one variable of the environment (env_value in the program).
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// The update client for this service address, or none when no usable base
// exists. An unusable QUILLSTONE_UPDATE_BASE is logged and passed over.
std::optional<UpdateClient> client(std::string_view service_base, const EnvReader& env = env_value);

// GET of `path` resolved against the base, following redirects as above. An
// error for a refused address, no head within `limits.head_timeout`, more
// than five redirects, a redirect without a usable Location, or a status of
// 400 or above. The body goes to `on_piece` as it arrives (false stops it).
Result<http::StreamOutcome> http_get(const UpdateClient& client, std::string_view path,
                                     const http::StreamLimits& limits,
                                     const std::function<bool(std::string_view)>& on_piece);

}  // namespace qs::host::update
