// Log lines of the SCTP layer go to the process-wide logger under the target
// "transport::sctp"; they are formatted only when that level is enabled.
#pragma once

#include "base/log.h"

#define QS_SCTP_LOG(level, ...) QS_SCTP_LOG_##level(__VA_ARGS__)
#define QS_SCTP_LOG_Error(...) QS_ERROR("transport::sctp", __VA_ARGS__)
#define QS_SCTP_LOG_Warn(...) QS_WARN("transport::sctp", __VA_ARGS__)
#define QS_SCTP_LOG_Info(...) QS_INFO("transport::sctp", __VA_ARGS__)
#define QS_SCTP_LOG_Debug(...) QS_DEBUG("transport::sctp", __VA_ARGS__)
#define QS_SCTP_LOG_Trace(...) QS_TRACE("transport::sctp", __VA_ARGS__)
