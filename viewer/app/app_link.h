// Reading the viewer's own links (`quillstone://connect?…`,
// `quillstone://signed-in?…`): the absolute URL, its scheme and host, and
// its query read as application/x-www-form-urlencoded pairs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qs::viewer::app_link {

struct Link {
  std::string scheme;  // lower case
  std::string host;    // as written
  std::vector<std::pair<std::string, std::string>> query;  // decoded, UTF-8
};

// Parses an absolute URL the lenient way browsers do: C0 controls and spaces
// around it and tabs and line breaks inside it are dropped, and characters a
// URL may not hold bare in the query or fragment are taken as if escaped.
// Fails with "invalid link" and the parser's message as its cause.
Result<Link> parse(std::string_view text);

// True when the link is `quillstone://<host>`.
bool is(const Link& link, std::string_view host);

// The value of the first pair named `key`.
std::optional<std::string> first(const Link& link, std::string_view key);

}  // namespace qs::viewer::app_link
