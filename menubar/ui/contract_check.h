// The host-answer contract check: fixed host outputs and status texts fed
// through the app's own readers and presenters, failing at the first result
// that differs from the expected one with one of four texts (an error of
// the app's domain, code 3). Decoding errors of the fixture texts are
// passed on unchanged. Runs as `--check-host-contract` and first thing in
// `--render-ui`; it starts no process and touches no file.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"
#include "menubar/ui/render_ui.h"

namespace qs::menubar {

// Whether a URL text is the app's update link; none leaves out the group
// of update links.
using UpdateLinkTest = std::function<bool(std::string_view url)>;

Result<void, AppFailure> check_host_answers(const UpdateLinkTest& is_update_link);

}  // namespace qs::menubar
