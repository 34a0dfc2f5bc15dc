// Which URLs count as the app's update link: the scheme "quillstone-host"
// and the host "update" in any case, the host as written (a percent-encoded
// host is not the same host), an empty path or "/", and nothing else: no
// user, password, port, query or fragment (an empty "?" or "#" counts).
#include <algorithm>
#include <cctype>
#include <string>

#include "menubar/services/launcher.h"

namespace qs::menubar {
namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool scheme_char(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

}  // namespace

bool Launcher::is_update_link(std::string_view url) {
  // scheme ":" [ "//" authority ] path [ "?" query ] [ "#" fragment ]
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (!scheme_char(url[i], i == 0)) return false;
  if (lowered(url.substr(0, colon)) != "quillstone-host") return false;
  std::string_view rest = url.substr(colon + 1);
  if (rest.find('#') != std::string_view::npos || rest.find('?') != std::string_view::npos) return false;
  if (!rest.starts_with("//")) return false;  // no host
  rest.remove_prefix(2);
  const auto path_at = rest.find('/');
  const std::string_view authority = rest.substr(0, path_at);
  const std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  // A user (with or without a password) or a port leaves "@" or ":" in the
  // authority; the host itself is compared as written.
  if (authority.find('@') != std::string_view::npos || authority.find(':') != std::string_view::npos) return false;
  if (lowered(authority) != "update") return false;
  return path.empty() || path == "/";
}

}  // namespace qs::menubar
