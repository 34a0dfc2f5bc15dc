/*
 * Turns a dropped list of URIs into local paths and writes strings as JSON. dropped_paths drives
 * the reading side: uri_list_entries cuts the text into URIs and file_uri_path turns one into a
 * path or refuses it. The functions share no state and report bad input as nullopt or an empty
 * string.
 */
#include "platform/linux/uri_list.h"

#include <glib.h>

#include <cstdio>
#include <memory>

#include "base/utf8.h"

namespace qs::platform::linux_impl {

std::vector<std::string> uri_list_entries(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // With no '\n' left, end is npos and substr takes the rest, so a last line without a line
    // break still counts.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    out.emplace_back(line);
  }
  return out;
}

std::optional<std::string> file_uri_path(std::string_view uri) {
  // GLib reads "file:" URIs with their escapes; it wants a C string, so a
  // URI holding NUL is none.
  const std::string text(uri);
  if (text.find('\0') != std::string::npos || g_ascii_strncasecmp(text.c_str(), "file://", 7) != 0)
    return std::nullopt;
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(text.c_str(), &host, nullptr);
  // Both strings belong to GLib's allocator; owning them before the first return frees them on
  // every exit.
  std::unique_ptr<gchar, decltype(&g_free)> owned_path(path, &g_free), owned_host(host, &g_free);
  if (!path) return std::nullopt;
  if (host && *host && g_ascii_strcasecmp(host, "localhost") != 0) return std::nullopt;
  std::string result(path);
  if (result.empty() || result.front() != '/' || result.find_first_of("\r\n") != std::string::npos)
    return std::nullopt;
  return result;
}

std::string dropped_paths(std::string_view uri_list) {
  std::string joined;
  for (const std::string& uri : uri_list_entries(uri_list)) {
    auto path = file_uri_path(uri);
    if (!path) continue;
    if (!joined.empty()) joined += '\n';
    joined += *path;
  }
  return joined;
}

std::optional<std::string> json_string_array(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const std::string& text : texts) {
    if (!is_valid_utf8(text)) return std::nullopt;
    // out starts as "[", so a size above 1 means an element is already written; no texts give
    // "[]".
    if (out.size() > 1) out += ',';
    out += '"';
    for (const char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
        out += escaped;
      } else {
        out += c;
      }
    }
    out += '"';
  }
  return out + "]";
}

std::string file_uri_of(std::string_view path) {
  // GLib returns null for a path that is not absolute; the result is then "", and g_free accepts
  // the null.
  gchar* uri = g_filename_to_uri(std::string(path).c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace qs::platform::linux_impl
