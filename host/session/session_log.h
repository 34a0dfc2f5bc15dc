// Log lines of a session: the module's target and the `session` field.
#pragma once

#include <string_view>

#include "base/log.h"

namespace qs::host::session {

inline constexpr std::string_view kTarget = "quillstone_host::session";

// One line with the field `session` (escaped: the id comes from the viewer).
void log_session(log::Level level, std::string_view message, std::string_view session_id);

}  // namespace qs::host::session
