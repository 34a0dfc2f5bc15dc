#include "host/account/handover.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/encoding.h"
#include "host/account/text.h"

namespace qs::host::account {
namespace {

constexpr std::string_view kScheme = "quillstone-host";
constexpr std::string_view kCodePrefix = "qslink_";

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// What the URL standard does to input first: C0 controls and spaces leave
// both ends, ASCII tabs and line breaks leave everywhere.
std::string url_input(std::string_view text) {
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// The authority "[user[:password]@]host[:port]": only "link" as the host,
// with an empty user name, password and port counting as none.
bool authority_is_link(std::string_view authority) {
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    // Only an empty user information (":" alone is an empty user and password).
    std::string_view user_info = authority.substr(0, at);
    if (!user_info.empty() && user_info != ":") return false;
    authority.remove_prefix(at + 1);
  }
  std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    if (colon + 1 != authority.size()) return false;  // a port (or garbage after the host)
    authority.remove_suffix(1);
  }
  return ascii_iequal(authority, "link");
}

}  // namespace

bool is_link_token(std::string_view text) {
  return text.size() == 43 && std::all_of(text.begin(), text.end(), is_token_char);
}

std::optional<Handover> read_handover(std::string_view line) {
  if (line.size() > kMaxHandoverLine) return std::nullopt;
  std::string_view cleaned = account::trim_white_space(line);
  while (!cleaned.empty() && cleaned.front() == '"') cleaned.remove_prefix(1);
  while (!cleaned.empty() && cleaned.back() == '"') cleaned.remove_suffix(1);
  const std::string input = url_input(cleaned);
  std::string_view rest = input;

  // scheme ":" "//" authority
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || !ascii_iequal(rest.substr(0, colon), kScheme)) return std::nullopt;
  rest.remove_prefix(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  std::size_t authority_end = rest.find_first_of("/?#");
  if (!authority_is_link(rest.substr(0, authority_end))) return std::nullopt;
  rest.remove_prefix(authority_end == std::string_view::npos ? rest.size() : authority_end);

  // No fragment at all, not even an empty one.
  if (rest.find('#') != std::string_view::npos) return std::nullopt;
  std::size_t query_start = rest.find('?');
  std::string_view path = rest.substr(0, query_start);
  if (!path.empty() && path != "/") return std::nullopt;
  if (query_start == std::string_view::npos) return std::nullopt;
  std::string_view query = rest.substr(query_start + 1);

  std::optional<std::string> code;
  std::optional<std::string> state;
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string key = form_urldecode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_urldecode(pair.substr(eq + 1));
      auto* slot = key == "code" ? &code : key == "state" ? &state : nullptr;
      if (slot) {
        if (*slot) return std::nullopt;  // given twice
        *slot = std::move(value);
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!code || !state) return std::nullopt;
  if (code->substr(0, kCodePrefix.size()) != kCodePrefix || !is_link_token(std::string_view(*code).substr(kCodePrefix.size())))
    return std::nullopt;
  if (!is_link_token(*state)) return std::nullopt;
  return Handover{std::move(*code), std::move(*state)};
}

}  // namespace qs::host::account
