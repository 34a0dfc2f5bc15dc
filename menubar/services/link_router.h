// The links the app is handed (by the desktop's scheme handlers, on its
// command line or by a second copy): which way each goes, and the start of
// this installation's viewer for a viewer link.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qs::menubar {

// The viewer program inside the app bundle, relative to its root.
inline constexpr std::string_view kViewerProgram = "Contents/Helpers/Quillstone Viewer.app/Contents/MacOS/quillstone-client";

// Where a link goes, by its scheme and host in any case: the account
// linking, the update check, a new viewer, or nowhere.
enum class LinkRoute { Account, Update, Viewer, Ignored };
LinkRoute link_route(std::string_view url);

// Starts `program` with the one argument "--link-stdin", the null device as
// its output and error, and `link` and a line feed on its standard input,
// which is then closed. The viewer is never waited for (it is reaped in the
// background once it ends).
Result<void> start_link_viewer(const std::string& program, const std::string& link);

}  // namespace qs::menubar
