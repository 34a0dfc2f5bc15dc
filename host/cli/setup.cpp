/*
 * Checks where the host program runs from, asks for a pairing code and reports the outcome in
 * macOS dialogs. The script builders return AppleScript source and pass their text through
 * applescript_quote; run_osascript then executes such a script and hands back what was typed. The
 * remaining functions give plain text, so it still needs quoting before it goes into a script.
 */
#include "host/cli/setup.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "program/process.h"

namespace qs::host::cli {

// Works byte by byte, which leaves multi-byte UTF-8 intact. The input say "hi" becomes "say
// \"hi\"", so a quote in the text cannot end the literal early.
std::string applescript_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> run_osascript(const std::string& script) {
  auto run = run_tool({"osascript", "-e", script});
  // Pressing a dialog's cancel button makes osascript end with an error status, so a cancelled
  // prompt also gives nullopt.
  if (!run || !run->status.success()) return std::nullopt;
  std::string out = utf8_lossy(run->out);
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!out.empty() && ws(out.back())) out.pop_back();
  std::size_t start = 0;
  while (start < out.size() && ws(out[start])) ++start;
  return out.substr(start);
}

// The doubled braces come out of fmt as single ones, giving the AppleScript list {"Cancel",
// "Pair"}.
std::string code_dialog_script(std::string_view prompt) {
  return fmt::format(
      "text returned of (display dialog {} default answer \"\" with title \"Quillstone\" buttons "
      "{{\"Cancel\", \"Pair\"}} default button \"Pair\" cancel button \"Cancel\")",
      applescript_quote(prompt));
}

std::string success_dialog_script(std::string_view message) {
  return fmt::format(
      "display dialog {} with title \"Quillstone\" buttons {{\"OK\"}} default button \"OK\"",
      applescript_quote(message));
}

std::string failure_alert_script(std::string_view message) {
  return fmt::format("display alert \"Quillstone\" message {} as critical", applescript_quote(message));
}

Result<void> check_location(std::string_view executable_path) {
  const std::string path = utf8_lossy(executable_path);
  // The first test matches at position 0 alone, the second anywhere in the path.
  if (path.rfind("/Volumes/", 0) == 0 || path.find("/AppTranslocation/") != std::string::npos) {
    return fail(std::string(kWrongPlace));
  }
  return {};
}

std::string no_signaling_text(std::string_view device_name) {
  return fmt::format(
      "paired as \"{}\", but the server has no signaling configured (Supabase), so this computer "
      "cannot accept connections yet",
      device_name);
}

std::string success_text(std::string_view device_name) {
  return fmt::format(
      "\"{}\" is paired and online. Quillstone starts automatically when you log in.\n\nmacOS will "
      "ask for Screen Recording and Accessibility access. Allow both in System Settings > Privacy "
      "& Security; the host restarts on its own afterwards.",
      device_name);
}

}  // namespace qs::host::cli
