// The log target of the viewer's window layer.
#pragma once

#include <string_view>

namespace qs::viewer::macos {

inline constexpr std::string_view kWindowLog = "quillstone_client::window";

}  // namespace qs::viewer::macos
