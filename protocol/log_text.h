// Peer-supplied text made safe for a log line. Nothing in this module logs;
// callers that do pass every text that came from the other side (see
// for_each_text in fields.h) through escape_for_log first.
#pragma once

#include <string>
#include <string_view>

namespace qs::protocol {

// The text with every character that could forge or garble a log line
// escaped: C0 controls and DEL as \n, \r, \t or \xNN, a reverse solidus
// doubled, C1 controls and the Unicode line and paragraph separators as
// \u{NNNN}, and bytes that are not valid UTF-8 as \xNN. Everything else is
// kept as it stands.
std::string escape_for_log(std::string_view text);

}  // namespace qs::protocol
