// The window layer's entry and its native alert, as far as the viewer needs
// them before the window layer itself exists: the alert goes to the
// platform's alert layer, and the windowed run fails with a clear error.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/alert.h"

namespace qs {
class Runtime;
}

namespace qs::viewer {

struct Grant;          // a checked session grant (the account module's)
struct LaunchOptions;  // the session options main builds

namespace macos {

// Installs the platform's alert layer; the first one stays.
void set_alert_layer(std::shared_ptr<platform::Alert> layer);

// Shows `text` in a native alert; a text holding a NUL character shows
// nothing, and nothing is shown before a layer is installed. This is the
// function main stores in logging::ALERT.
void alert(std::string_view text);

// The windowed application: the home window without a grant, else a session
// window. This build has no window layer: it fails with
// "the window layer is not available in this build".
Result<void> run(std::unique_ptr<Runtime> runtime, std::shared_ptr<const Grant> grant,
                 const LaunchOptions& options);

}  // namespace macos
}  // namespace qs::viewer
