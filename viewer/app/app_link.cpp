/*
 * Parses a link into a lower-case scheme, a host and an ordered list of decoded query pairs, and
 * offers simple tests on the result. The raw text is first cleaned up and its query escaped,
 * because the strict URI parser would reject characters that browsers accept. Decoding happens
 * only after the pairs have been split.
 */
#include "viewer/app/app_link.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/encoding.h"
#include "base/utf8.h"

namespace qs::viewer::app_link {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters a query or fragment may hold bare (RFC 3986 pchar, "/", "?").
bool bare_in_query(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/': case '?':
      return true;
    default:
      return false;
  }
}

// The text as a browser's URL parser takes it in.
std::string tidy(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  // Set at the first "?" or "#" and never cleared. Text before that point is copied as it stands,
  // apart from dropped tabs and line breaks, so a bad character there is left for the parser to
  // reject.
  bool in_query = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (!in_query) {
      if (c == '?' || c == '#') in_query = true;
      out.push_back(c);
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    if (c == '#' || bare_in_query(u)) {
      // Existing escapes pass through so they are not escaped twice. A percent sign without two
      // hex digits is itself escaped: "a b%41" becomes "a%20b%41", and "100%" becomes "100%25".
      out.push_back(c);
    } else if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(c);
    } else {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kDigits[u >> 4]);
      out.push_back(kDigits[u & 15]);
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Result<Link> parse(std::string_view text) {
  // The parsed result is a view into this string, so `tidied` must live until the fields have been
  // copied out.
  const std::string tidied = tidy(text);
  auto parsed = boost::urls::parse_absolute_uri(tidied);
  if (!parsed) return fail(Error("invalid link", Error(parsed.error().message())));
  Link link;
  link.scheme = lower(parsed->scheme());
  // Unlike the scheme, the host keeps its case and any escapes, and `is` compares it byte for
  // byte.
  link.host = std::string(parsed->encoded_host());
  if (parsed->has_query()) {
    std::string_view q = parsed->encoded_query();
    // Splitting before decoding keeps an escaped "&" or "=" inside its value. For "a=1&&b" the
    // empty middle piece is skipped, giving ("a", "1") and ("b", "").
    while (!q.empty()) {
      auto amp = q.find('&');
      std::string_view pair = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
      if (pair.empty()) continue;
      auto eq = pair.find('=');
      std::string_view name = pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      link.query.emplace_back(utf8_lossy(form_urldecode(name)), utf8_lossy(form_urldecode(value)));
    }
  }
  return link;
}

bool is(const Link& link, std::string_view host) { return link.scheme == "quillstone" && link.host == host; }

std::optional<std::string> first(const Link& link, std::string_view key) {
  // Duplicate names stay in the list in link order, so "k=1&k=2" gives "1" for "k". A name without
  // a value gives an empty string, not nothing.
  for (const auto& [name, value] : link.query)
    if (name == key) return value;
  return std::nullopt;
}

}  // namespace qs::viewer::app_link
