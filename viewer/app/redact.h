// Redaction of log, alert and terminal texts: a connect link's query (ticket,
// session key, realtime access key and the rest) and any ticket= or key=
// value never leave the process in the clear.
//
//   redact("quillstone://connect?device=d&ticket=t")
//     == "quillstone://connect?<2 values redacted: device,ticket>"
//   redact_text("open \"quillstone://connect?device=d\" now")
//     == "open \"quillstone://connect?<1 values redacted: device>\" now"
#pragma once

#include <string>
#include <string_view>

namespace qs::viewer::logging {

// One URL-like word: with a "?", the text before it, then "?<N values
// redacted: names>" listing the query's names of 1 to 32 bytes; without one,
// "<redacted>" when it holds "ticket=" or "key=" (case-sensitive); else the
// word unchanged. A word whose text before the "?" holds "ticket=" or
// "key=" is "<redacted>" as a whole: nothing after such a marker is kept.
std::string redact(std::string_view text);

// Free text, word by word: words are runs between Unicode white space and
// the delimiters " ' < > and the backtick; a word holding "://", "ticket="
// or "key=" goes through `redact`, everything else is kept as it stands.
std::string redact_text(std::string_view text);

}  // namespace qs::viewer::logging
