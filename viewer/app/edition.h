// The edition of this build: shown in the start line and given to the web
// page (as "appEdition") so that it offers what this edition can do.
#pragma once

#include <string_view>

namespace qs::viewer {

enum class AppEdition { DirectDownload = 0, MicrosoftStore = 1 };

namespace edition {
// The edition this build is; here always the direct download.
AppEdition detect();
}  // namespace edition

// Computed once, on first use, and the same for the life of the process.
AppEdition current_edition();

// "direct download" or "Microsoft Store".
std::string_view start_line_text(AppEdition e);
// "direct" or "microsoft-store".
std::string_view json_value(AppEdition e);

}  // namespace qs::viewer
