/*
 * Passes the text through escape_controls and returns its result unchanged.
 */
#include "protocol/log_text.h"

#include "base/utf8.h"

namespace qs::protocol {

std::string escape_for_log(std::string_view text) { return escape_controls(text); }

}  // namespace qs::protocol
