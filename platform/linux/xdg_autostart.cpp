/*
 * Builds, checks and removes the desktop entry that starts the app at sign-in. The writing side
 * and the status check both take the Exec line from the same helper, so an entry counts as ours
 * only when that line matches byte for byte. A program that has moved, or an entry edited by hand,
 * therefore reads as not registered until it is registered again. No state is cached: status reads
 * the file each time.
 */
#include "platform/linux/xdg_autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/error.h"
#include "base/files.h"

namespace qs::platform::linux_impl {
namespace {

constexpr std::uint64_t kMaxEntryBytes = 64 * 1024;

// The program as one argument of an entry's Exec key: in double quotes,
// with `"`, `` ` ``, `$` and `\` escaped by a backslash, `%` doubled (a
// field code otherwise); then every backslash doubled again, as the key's
// string value is itself unescaped before it is split.
std::string exec_argument(std::string_view program) {
  // For the path /opt/a$b% the first pass gives "/opt/a\$b%%" and the second, which doubles
  // backslashes, gives "/opt/a\\$b%%".
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  return value;
}

std::string exec_line(std::string_view program) {
  return "Exec=env " + std::string(kAtLoginVariable) + "=1 " + exec_argument(program);
}

}  // namespace

Result<std::string> autostart_entry_text(std::string_view program) {
  if (program.empty() || program.front() != '/') return fail("the app's path is not absolute");
  // A newline in the path would end the Exec line and let the rest be read as further keys. The
  // unsigned type keeps UTF-8 bytes from 0x80 up from comparing as negative and being refused.
  for (unsigned char c : program)
    if (c < 0x20 || c == 0x7F) return fail("the app's path holds a control character");
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillstone\n"
         "Comment=Keeps this computer reachable from your Quillstone account\n" +
         exec_line(program) +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

XdgAutostart::XdgAutostart(std::string entry, std::string program)
    : entry_(std::move(entry)), program_(std::move(program)) {}

std::optional<std::string> XdgAutostart::default_entry() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative value is passed over in favour of HOME.
  if (config && config[0] == '/') return std::string(config) + "/autostart/quillstone.desktop";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config/autostart/quillstone.desktop";
  return std::nullopt;
}

LoginItemStatus XdgAutostart::status() {
  auto text = read_whole_file(entry_, kMaxEntryBytes);
  if (!text) return LoginItemStatus::NotRegistered;
  const std::string wanted = exec_line(program_);
  bool in_entry = false, ours = false, off = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto cut = rest.find('\n');
    std::string_view line = rest.substr(0, cut);
    // A last line without a newline gives npos, which empties the rest and ends the loop.
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (line.starts_with('[')) {
      // Keys of other groups, such as desktop actions, must not count, so each header decides this
      // afresh.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    if (line == wanted) ours = true;
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") off = true;
  }
  return ours && !off ? LoginItemStatus::Enabled : LoginItemStatus::NotRegistered;
}

Result<void> XdgAutostart::register_app() {
  auto text = autostart_entry_text(program_);
  if (!text) return fail(text.error());
  return write_private_file(entry_, *text);
}

Result<void> XdgAutostart::unregister_app() {
  // An entry that is already gone counts as success, so removing twice is harmless.
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT)
    return fail("could not remove " + entry_ + ": " + errno_text(errno));
  return {};
}

}  // namespace qs::platform::linux_impl
