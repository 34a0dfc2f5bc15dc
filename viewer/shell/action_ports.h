// What the shell's transfer and page actions reach beyond the window and the
// connection: the runtime their tasks run on, this computer's clipboard, the
// window layer's pasteboard file list and image conversion, the file
// manager and the program itself (to open the computer list). Each has a
// working default where one exists here; tests give recording stand-ins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.h"
#include "viewer/exchange/clipboard.h"

namespace qs::platform {
class WindowShell;
}

namespace qs::viewer::shell {

// The window layer's pasteboard and image conversion.
class WindowFiles {
 public:
  // Why an image file gave no PNG: not a readable image (or no PNG could be
  // made), too many pixels, or the PNG would pass 64 MiB.
  enum class ImageRefusal : std::uint8_t { Unreadable = 0, Pixels = 1, TooLarge = 2 };
  virtual ~WindowFiles() = default;
  // The pasteboard's file paths as a JSON array text; none when an item is
  // not a file or the pasteboard cannot be read.
  virtual std::optional<std::string> clipboard_files() = 0;
  // The image file decoded and re-encoded as PNG.
  virtual std::variant<std::vector<std::uint8_t>, ImageRefusal> image_file(const std::string& path) = 0;
};

// WindowFiles over a platform window shell (its buffers freed here).
class WindowShellFiles final : public WindowFiles {
 public:
  explicit WindowShellFiles(platform::WindowShell& shell) : shell_(shell) {}
  std::optional<std::string> clipboard_files() override;
  std::variant<std::vector<std::uint8_t>, ImageRefusal> image_file(const std::string& path) override;

 private:
  platform::WindowShell& shell_;
};

// Shows a file in the file manager without opening it: the file manager's
// ShowItems over D-Bus where one answers, else the folder that holds it.
// Blocking; an error when neither could be started.
Result<void> reveal_in_file_manager(const std::string& path);

// Starts `program` (this program when none) without arguments as a child
// that is not waited for.
Result<void> start_program_alone(const std::optional<std::string>& program);

struct ActionPorts {
  // Where transfer tasks run; without it transfer actions do nothing.
  std::optional<boost::asio::any_io_executor> runtime;
  // This computer's clipboard (the system's, opened when first needed, when
  // none is given).
  std::shared_ptr<clipboard::Local> clipboard;
  // The window layer's files (no pasteboard files and no image conversion
  // when none is given).
  std::shared_ptr<WindowFiles> files;
  // Reveals a received file (reveal_in_file_manager when not given).
  std::function<Result<void>(const std::string& path)> reveal;
  // Opens the computer list as a new process (start_program_alone of this
  // program when not given).
  std::function<Result<void>()> open_computers;
};

}  // namespace qs::viewer::shell
