// File lists as X11 hands them over ("text/uri-list": one URI a line, lines
// ending in CR LF, "#" lines comments) and the paths they name. Only a
// "file:" URI whose host is empty or "localhost" names a local path; any
// other URI (another scheme, another host, a bad escape) names none. A path
// that holds a line break names none either: paths travel one a line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qs::platform::linux_impl {

// The URIs of a uri-list, in order, comments and empty lines skipped.
std::vector<std::string> uri_list_entries(std::string_view text);

// The local path a URI names; none as above.
std::optional<std::string> file_uri_path(std::string_view uri);

// The paths of a dropped uri-list, one a line joined with "\n"; URIs that
// name no local path are skipped ("" when none does).
std::string dropped_paths(std::string_view uri_list);

// A compact JSON array of the texts; none when one is not UTF-8.
std::optional<std::string> json_string_array(const std::vector<std::string>& texts);

// "file://" URI of an absolute path (for tests and for writing lists).
std::string file_uri_of(std::string_view path);

}  // namespace qs::platform::linux_impl
