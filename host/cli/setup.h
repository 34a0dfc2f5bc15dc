// The guided set-up's pieces: the location check, the dialogs shown with
// osascript, and the texts of the result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qs::host::cli {

inline constexpr std::string_view kFirstPrompt =
    "Enter the six-character pairing code from your Quillstone dashboard (Add computer).";
inline constexpr std::string_view kNotPaired = "this computer is not paired yet";
inline constexpr std::string_view kWrongPlace =
    "move Quillstone to the Applications folder first, then open it from there";

// The text in AppleScript string form: backslashes doubled, double quotes
// escaped, wrapped in double quotes.
std::string applescript_quote(std::string_view text);

// Runs `osascript -e {script}` (found on PATH) and gives its trimmed standard
// output; nothing when it cannot be started or ends with a status other than 0.
std::optional<std::string> run_osascript(const std::string& script);

std::string code_dialog_script(std::string_view prompt);
std::string success_dialog_script(std::string_view message);
std::string failure_alert_script(std::string_view message);

// Fails when the executable runs from a disk image or a translocated copy.
Result<void> check_location(std::string_view executable_path);

std::string no_signaling_text(std::string_view device_name);
std::string success_text(std::string_view device_name);

}  // namespace qs::host::cli
