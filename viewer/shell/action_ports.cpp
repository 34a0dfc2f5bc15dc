#include "viewer/shell/action_ports.h"

#include <cstring>

#include "base/process.h"
#include "platform/window_shell.h"

namespace qs::viewer::shell {

namespace {

// A path as a file URI: everything but unreserved characters and "/" is
// percent-encoded (a comma too, which would split a D-Bus array argument).
std::string file_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Standard input and output of a started helper go to the null device.
Result<Child> start_quiet(std::vector<std::string> argv, bool search_path) {
  auto null = open_dev_null();
  if (!null) return fail(std::move(null).error());
  SpawnOptions options;
  options.argv = std::move(argv);
  options.search_path = search_path;
  options.fds = {{0, null->get()}, {1, null->get()}};
  return spawn(options);
}

}  // namespace

std::optional<std::string> WindowShellFiles::clipboard_files() {
  char* text = shell_.qs_clipboard_files();
  if (!text) return std::nullopt;
  std::string out(text);
  platform::qs_free_bytes(text);
  return out;
}

std::variant<std::vector<std::uint8_t>, WindowFiles::ImageRefusal> WindowShellFiles::image_file(
    const std::string& path) {
  std::size_t code = 0;
  std::uint8_t* bytes = shell_.qs_image_file(path.c_str(), &code);
  if (!bytes) {
    if (code == 1) return ImageRefusal::Pixels;
    if (code == 2) return ImageRefusal::TooLarge;
    return ImageRefusal::Unreadable;
  }
  std::vector<std::uint8_t> out(bytes, bytes + code);
  platform::qs_free_bytes(bytes);
  return out;
}

Result<void> reveal_in_file_manager(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
    return fail("not an absolute path");
  // The file manager selects the item; nothing is opened.
  SpawnOptions ask;
  ask.argv = {"dbus-send",
              "--session",
              "--print-reply",
              "--reply-timeout=5000",
              "--dest=org.freedesktop.FileManager1",
              "/org/freedesktop/FileManager1",
              "org.freedesktop.FileManager1.ShowItems",
              "array:string:" + file_uri(path),
              "string:"};
  auto asked = run_capture(std::move(ask), {}, std::chrono::seconds(10));
  if (asked && asked->status.success()) return {};
  // Without one, the folder that holds the file is opened, never the file.
  const auto slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  auto opened = start_quiet({"xdg-open", folder}, true);
  if (!opened) return fail(std::move(opened).error());
  return {};
}

Result<void> start_program_alone(const std::optional<std::string>& program) {
  std::string path;
  if (program) {
    path = *program;
  } else {
    auto self = current_executable();
    if (!self) return fail(std::move(self).error());
    path = std::move(*self);
  }
  auto started = start_quiet({path}, false);
  if (!started) return fail(std::move(started).error());
  return {};
}

}  // namespace qs::viewer::shell
