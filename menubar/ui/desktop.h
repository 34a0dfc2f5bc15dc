// The desktop's file manager for the diagnostics window's "Host log folder":
// a file shown selected through the freedesktop file-manager interface
// (org.freedesktop.FileManager1 on the session bus), a folder opened with
// the desktop's default handler for folders. Both return at once; what the
// desktop does with the request is not waited for.
#pragma once

#include <functional>
#include <string>

namespace qs::menubar::desktop {

// Asks the file manager to show `file` selected. When no file manager
// answers on the bus (none running, no bus), `fallback` gets the file's
// folder instead. The answer comes through the thread's default GLib main
// context. `bus`: the bus's address; empty takes the session bus.
void reveal_file(const std::string& file, std::function<void(const std::string& folder)> fallback,
                 const std::string& bus = {});

// Opens `folder` with the default handler for folders; a folder that is
// missing or has no handler opens nothing.
void open_folder(const std::string& folder);

}  // namespace qs::menubar::desktop
