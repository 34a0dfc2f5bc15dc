// The window layer's native alert, as far as the viewer needs it before the
// window exists: the alert goes to the platform's alert layer. (The
// windowed run itself is viewer/main/window_run.h.)
#pragma once

#include <memory>
#include <string_view>

#include "platform/alert.h"

namespace qs::viewer::macos {

// Installs the platform's alert layer; the first one stays.
void set_alert_layer(std::shared_ptr<platform::Alert> layer);

// Shows `text` in a native alert; a text holding a NUL character shows
// nothing, and nothing is shown before a layer is installed. This is the
// function main stores in logging::ALERT.
void alert(std::string_view text);

}  // namespace qs::viewer::macos
