/*
 * Installs, removes and reports a per-user launchd job. enable() derives the paths from the home
 * folder, writes the property list, unloads a job already loaded under the same label and then
 * bootstraps the new file; disable() unloads the job and deletes the file. status() looks at the
 * file alone, so it does not tell whether launchd has the job loaded. The label ties the parts
 * together: it is the file name, the Label key and the end of the service target that bootout()
 * names.
 */
#include "host/cli/autostart.h"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.h"
#include "host/local/config.h"
#include "base/files.h"
#include "program/config_folder.h"
#include "program/process.h"

namespace qs::host::cli {
namespace {

Result<std::string> home() {
  auto h = program::home_folder();
  if (!h) return fail("home directory");
  return *h;
}

// Works on single bytes after the UTF-8 conversion: the bytes of a multi-byte character are all
// above 0x7F, so they never match one of the five characters escaped here.
std::string xml_escaped(std::string_view raw) {
  const std::string text = utf8_lossy(raw);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// launchd's domain for the user's graphical session plus the label: for user id 501 it is gui/501/
// followed by kLabel.
std::string service_target() { return fmt::format("gui/{}/{}", ::getuid(), local::kLabel); }

void bootout() {
  // Unloads an earlier copy of the job; whatever happens is fine.
  (void)run_tool({"launchctl", "bootout", service_target()});
}

std::string trimmed(std::string_view s) {
  // Spelled out instead of std::isspace, whose answer depends on the locale and which must not be
  // given a negative char.
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Result<std::string> plist_path() {
  return join_path(join_path(QS_TRY(home()), "Library/LaunchAgents"),
                   std::string(local::kLabel) + ".plist");
}

Result<std::string> log_folder() { return join_path(QS_TRY(home()), "Library/Logs/Quillstone"); }

std::string plist_text(std::string_view exe, std::string_view logs) {
  // Escaped here already, so the two keys below insert it as it stands. Output and errors share
  // this one file.
  const std::string log_file = xml_escaped(std::string(logs) + "/host.log");
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  out += fmt::format("  <key>Label</key><string>{}</string>\n", xml_escaped(local::kLabel));
  out += "  <key>ProgramArguments</key>\n";
  out += "  <array>\n";
  out += fmt::format("    <string>{}</string>\n", xml_escaped(exe));
  out += "    <string>run</string>\n";
  out += "  </array>\n";
  out += "  <key>RunAtLoad</key><true/>\n";
  out += "  <key>KeepAlive</key><true/>\n";
  out += "  <key>ProcessType</key><string>Interactive</string>\n";
  out += fmt::format("  <key>StandardOutPath</key><string>{}</string>\n", log_file);
  out += fmt::format("  <key>StandardErrorPath</key><string>{}</string>\n", log_file);
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

// An unknown home folder or a failing stat counts as not installed; the reason is not passed on.
bool status() {
  auto p = plist_path();
  if (!p) return false;
  struct stat st {};
  return ::stat(p->c_str(), &st) == 0;
}

Result<std::string> enable() {
  auto exe = current_executable();
  if (!exe) return fail(std::move(exe).error().context("resolve current executable"));
  const std::string plist = QS_TRY(plist_path());
  const std::string logs = QS_TRY(log_folder());
  // LaunchAgents is read by the system's job loader (0755, as the system
  // makes it); the log folder is the user's alone. Others may write neither,
  // whatever the creation mask.
  QS_TRY(create_folders(parent_folder(plist), 0755));
  QS_TRY(create_folders(logs, 0700));
  // Written privately and atomically: a link planted at the path is replaced,
  // never followed.
  QS_TRY(write_private_file(plist, plist_text(*exe, logs)));
  // Comes before the bootstrap because launchd refuses to load a label that is already loaded;
  // without it, enabling a second time would fail.
  bootout();
  auto run = run_tool({"launchctl", "bootstrap", fmt::format("gui/{}", ::getuid()), utf8_lossy(plist)});
  if (!run) return fail(std::move(run).error().context("run launchctl"));
  // A launchctl that ran but refused the job is told apart from one that could not be run, and its
  // own error text is passed on. The property list stays on disk after either failure.
  if (!run->status.success()) {
    return fail(fmt::format("launchctl bootstrap failed: {}", trimmed(utf8_lossy(run->err))));
  }
  return fmt::format("LaunchAgent installed at {} (starts at login, restarts if it exits)",
                     utf8_lossy(plist));
}

Result<std::string> disable() {
  const std::string plist = QS_TRY(plist_path());
  bootout();
  // A file that is already gone counts as removed, so disabling twice succeeds.
  if (::unlink(plist.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
  return std::string("LaunchAgent removed");
}

}  // namespace qs::host::cli
