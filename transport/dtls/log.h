// Log lines of the DTLS layer go to the process-wide logger under the target
// "transport::dtls"; they are formatted only when that level is enabled.
#pragma once

#include <fmt/core.h>

#include "base/log.h"

#define QS_DTLS_WARN(...) QS_WARN("transport::dtls", __VA_ARGS__)
#define QS_DTLS_DEBUG(...) QS_DEBUG("transport::dtls", __VA_ARGS__)
#define QS_DTLS_TRACE(...) QS_TRACE("transport::dtls", __VA_ARGS__)
