// Update files: the release manifest's entry for this platform (also stored
// in update.json), the GET requests of the update check and download, and the
// checks that keep a manifest's file name from steering a URL or a path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/result.h"
#include "host/account/account_api.h"
#include "protocol/json/wire.h"

namespace qs::host::update {

inline constexpr std::string_view kReleaseRoute = "/api/app/release";
inline constexpr std::string_view kDownloadsRoute = "/downloads/";
inline constexpr std::string_view kPlatform = "macos";

// One downloadable update file.
struct Entry {
  std::string platform;
  std::string version;
  std::string name;       // defaulted: empty
  std::string sha256;     // defaulted: empty
  std::uint64_t size = 0; // defaulted: 0
  std::string signature;  // defaulted: empty
  friend bool operator==(const Entry&, const Entry&) = default;

  // The readers accept any texts and size; whether the entry is usable is
  // the update commands' check. A defaulted key given null fails.
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Entry", required("platform", &Entry::platform), required("version", &Entry::version),
                  defaulted("name", &Entry::name), defaulted("sha256", &Entry::sha256),
                  defaulted("size", &Entry::size), defaulted("signature", &Entry::signature));
  }

  // From an already parsed JSON value (a manifest element).
  static Result<Entry> deserialize_value(const protocol::JsonValue& value);
  // An Entry or null (none) where the reader stands (update.json's `entry`).
  static Result<std::optional<Entry>> deserialize(protocol::JsonReader& reader);
};

// A GET of `url` with the host's user agent: transport failure, the time-out
// and any status outside 200-299 are all errors, and so is a body that could
// not be received whole or is longer than `max_body`. Redirects are not
// followed (a 3xx answer is a failure). Blocks: run it on the blocking pool.
Result<http::Reply> http_get(std::string_view url, std::chrono::milliseconds timeout,
                             std::size_t max_body = http::kDefaultMaxBody);

// A file name that may become part of a download URL and of a file path: 1 to
// 255 ASCII letters, digits, '.', '_' and '-', beginning with a letter or a
// digit, without "..".
bool is_safe_download_name(std::string_view name);

// update base (trailing "/" removed) + "/downloads/" + the entry's name, once
// the name passed `is_safe_download_name`.
Result<std::string> download_url(std::string_view update_base, const Entry& entry);

// The text of both failure reasons of the update check.
inline constexpr std::string_view kCheckFailureText = "Could not check for updates. Check your connection and try again.";
account::CallFailure network_failure();   // a failed request
account::CallFailure manifest_failure();  // an unusable manifest

// Reads the release manifest (the whole body as one JSON value): an object
// whose `version` is a text that `version_parses` accepts and whose `files` is
// a non-empty array, among which exactly one object has the text `platform`
// "macos"; that element is read as an `Entry`. Any other shape -> `manifest`.
Result<Entry, account::CallFailure> read_manifest(std::string_view body,
                                              const std::function<bool(std::string_view)>& version_parses);

// The update check's request and manifest reading together:
// GET update base + "/api/app/release"; a failed request -> `network`.
Result<Entry, account::CallFailure> check(std::string_view update_base, std::chrono::milliseconds timeout,
                                      const std::function<bool(std::string_view)>& version_parses);

}  // namespace qs::host::update
