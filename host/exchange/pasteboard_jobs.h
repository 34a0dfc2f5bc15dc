// The two blocking jobs between the host pasteboard and the exchange: the
// read after a change (copied files, or the signature of the text or
// picture) with the clipboard-changed event built from it, and the put of
// received files on the pasteboard as file URLs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "host/exchange/state.h"
#include "host/input/clipboard.h"
#include "platform/pasteboard.h"

namespace qs::host::exchange {

inline constexpr std::size_t kMaxCopiedFiles = 1024;
inline constexpr std::uint64_t kMaxSignedText = 4194304;

struct ClipboardChange {
  std::vector<PasteboardFile> files;
  std::string event;
};

// The list to publish and the event text: {"digest","event","files","size"},
// `digest` and `size` only without files and with content of a size above 0.
ClipboardChange clipboard_change_event(Result<std::vector<PasteboardFile>> files,
                                       std::optional<input::ClipboardSignature> content);

// The paths of the files the pasteboard holds: its items' file URLs, else
// the older file-name list. At most 1,024.
Result<std::vector<std::string>> pasteboard_file_paths(platform::Pasteboard* pasteboard);
// Name, size (links followed) and folder flag of each path; one failure
// fails the list.
Result<std::vector<PasteboardFile>> pasteboard_entries(const std::vector<std::string>& paths);

// Reads the pasteboard for the change `change_count`. Never fails: what
// cannot be read is left out of the event. Holds the record's lock while it
// reads the content, so it never pairs the record with a half-done write.
ClipboardChange read_pasteboard_job(platform::Pasteboard* pasteboard, input::HostClipboardWrite& record,
                                    std::int64_t change_count);

// Clears the pasteboard and puts `paths` (absolute) on it as file URLs.
Result<void> put_files_job(platform::Pasteboard* pasteboard, const std::vector<std::string>& paths);

// "file:///…" for an absolute path, its bytes percent-encoded where a URL
// path may not hold them (and "%" itself).
std::string file_url(std::string_view path);
// The path of a "file:" URL with an empty or "localhost" host.
Result<std::string> path_of_file_url(std::string_view url);

}  // namespace qs::host::exchange
