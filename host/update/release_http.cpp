/*
 * Fetches the release manifest for an update check and builds the address an update is downloaded
 * from. check sends one GET through http_get and hands the body to read_manifest, so its caller
 * gets either an entry or one of two failures, network or manifest, that carry the same text.
 */
#include <fmt/format.h>

#include "host/update/release.h"

namespace qs::host::update {

Result<http::Reply> http_get(std::string_view url, std::chrono::milliseconds timeout, std::size_t max_body) {
  http::ClientOptions options;
  options.user_agent = std::string(account::kUserAgent);
  options.timeout = timeout;
  options.max_body = max_body;
  auto client = QS_TRY(http::Client::create(std::move(options)));
  http::Request request;
  request.method = "GET";
  request.url = std::string(url);
  auto reply = QS_TRY(client.send(request));
  if (!reply.is_success()) return fail(fmt::format("the server answered with HTTP status {}", reply.status));
  // A success status alone is not enough: the body can still have failed, and then the reply is
  // withheld.
  if (reply.body_error) return fail(*reply.body_error);
  return reply;
}

bool is_safe_download_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // With a letter or digit required in front, names such as ".profile" or "-o" are refused; the
  // loop below then shuts out path separators, so "a/b" fails there.
  if (!alnum(name.front())) return false;
  for (char c : name)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return name.find("..") == std::string_view::npos;
}

Result<std::string> download_url(std::string_view update_base, const Entry& entry) {
  if (!is_safe_download_name(entry.name)) return fail("the update's file name is not a safe file name");
  return account::trim_base(update_base) + std::string(kDownloadsRoute) + entry.name;
}

account::CallFailure network_failure() { return {"network", std::string(kCheckFailureText)}; }
account::CallFailure manifest_failure() { return {"manifest", std::string(kCheckFailureText)}; }

Result<Entry, account::CallFailure> check(std::string_view update_base, std::chrono::milliseconds timeout,
                                      const std::function<bool(std::string_view)>& version_parses) {
  auto reply = http_get(account::trim_base(update_base) + std::string(kReleaseRoute), timeout);
  // The precise transport error is dropped here; the caller sees only the kind "network".
  if (!reply) return unexpected(network_failure());
  return read_manifest(reply->body, version_parses);
}

}  // namespace qs::host::update
