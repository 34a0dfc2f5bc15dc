// The exchange's pasteboard requests through the input thread: each queues
// its command without waiting for room and then awaits the one-shot answer
// under a time-out (3 s for text, 8 s for pictures). A requester that timed
// out does not cancel the command; the thread still performs it and its
// answer is discarded.
#pragma once

#include <optional>
#include <string>

#include "base/async.h"
#include "base/clock.h"
#include "host/input/thread.h"

namespace qs::host::input {

inline constexpr auto kClipboardTextWait = std::chrono::seconds(3);
inline constexpr auto kClipboardImageWait = std::chrono::seconds(8);

// Reads the pasteboard text (no text, copy false), presses the copy shortcut
// (copy true), or writes `text`, pasting it when `paste`.
Task<Result<std::string>> read_clipboard_text(InputHandle handle, std::optional<std::string> text, bool paste,
                                              bool copy, Clock& clock);
// Reads the pasteboard picture (none: no picture, or files on the
// pasteboard), or writes `image` with its signature and pastes when asked.
Task<ClipboardImageAnswer> read_clipboard_image(InputHandle handle, std::optional<platform::RgbaImage> image,
                                                std::optional<ClipboardSignature> signature, bool paste,
                                                Clock& clock);

}  // namespace qs::host::input
