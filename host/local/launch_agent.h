// The label of the per-user LaunchAgent that starts the host agent at
// sign-in: the command layer installs it, the agent recognises it when it
// restarts itself.
#pragma once

#include <string_view>

namespace qs::host::local {

inline constexpr std::string_view kLabel = "com.quillstone.host";

}  // namespace qs::host::local
