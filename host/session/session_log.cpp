// Session log lines.
#include "host/session/session_log.h"

#include "protocol/log_text.h"

namespace qs::host::session {

void log_session(log::Level level, std::string_view message, std::string_view session_id) {
  // Tested before the id is escaped, so a line that the level filters out costs neither the
  // escaping nor the field.
  if (!log::enabled(kTarget, level)) return;
  const log::Field session = log::field("session", protocol::escape_for_log(session_id));
  log::emit(level, kTarget, message, {&session, 1});
}

}  // namespace qs::host::session
