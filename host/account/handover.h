// The hand-over address that the link page gives back to the host app after
// the user signed in: quillstone-host://link?code=qslink_<token>&state=<token>.
//
// The address arrives on standard input and is outside input: it is read by
// this small reader, which knows only what such an address may hold, and
// every other shape is refused. Reading follows the URL standard for a
// non-special scheme: ASCII tabs and line breaks inside are dropped, the
// scheme is compared in lower case, an empty user name, password or port
// counts as none, and the query is read as form-urlencoded pairs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qs::host::account {

// The longest line accepted from standard input for a hand-over.
inline constexpr std::size_t kMaxHandoverLine = 8192;

// Exactly 43 characters of "A"-"Z", "a"-"z", "0"-"9", "-" and "_".
bool is_link_token(std::string_view text);

struct Handover {
  std::string code;   // "qslink_" + token, as sent to the service
  std::string state;  // the attempt's state token
  friend bool operator==(const Handover&, const Handover&) = default;
};

// The line trimmed of white space, then of leading and trailing '"', read as
// the hand-over address: scheme quillstone-host, host "link" (any ASCII
// case), path empty or "/", no user name, password, port or fragment, and
// the keys `code` and `state` once each (other keys ignored). nullopt for
// anything else, and for lines longer than kMaxHandoverLine.
std::optional<Handover> read_handover(std::string_view line);

}  // namespace qs::host::account
