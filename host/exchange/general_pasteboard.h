// The process's general pasteboard: the X11 clipboard of DISPLAY, opened on
// first use and shared by the input thread and the exchange's jobs, with the
// exchange's bounded picture codec.
#pragma once

#include <memory>

#include "base/result.h"
#include "platform/pasteboard.h"

namespace qs::host::exchange {

// Fails with the pasteboard's "not available" text when there is no display;
// a later call tries again.
Result<std::shared_ptr<platform::Pasteboard>> general_pasteboard();

}  // namespace qs::host::exchange
