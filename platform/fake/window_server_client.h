// The display configuration layer over the fake window server
// (tools/window-server): one Unix-socket connection per client object, which
// the server treats as one process; its process-only changes and virtual
// displays go when the connection closes. Tests use `call` for the server's
// control words as well.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/process.h"
#include "platform/display_config.h"

namespace qs::platform::fake {

class WindowServerClient final : public DisplayConfig, public std::enable_shared_from_this<WindowServerClient> {
 public:
  // Connects to the server's socket.
  static Result<std::shared_ptr<WindowServerClient>> connect(const std::string& socket_path);

  // One request line and its answer line (without line endings).
  Result<std::string> call(const std::string& line);

  Result<std::vector<std::uint32_t>> online_displays(std::uint32_t max) override;
  std::uint32_t main_display() override;
  DisplayOrigin origin(std::uint32_t display) override;
  std::uint32_t mirrors_display(std::uint32_t display) override;
  bool in_mirror_set(std::uint32_t display) override;
  std::optional<std::vector<DisplayModeInfo>> all_modes(std::uint32_t display, bool low_resolution_duplicates) override;
  std::optional<DisplayModeInfo> current_mode(std::uint32_t display) override;
  std::unique_ptr<DisplayTransaction> begin(int& code) override;
  std::optional<bool> screen_locked() override;
  std::unique_ptr<VirtualDisplayObject> create_virtual(const VirtualDisplayRequest& request,
                                                       std::int32_t& status) override;

 private:
  explicit WindowServerClient(UniqueFd fd) : fd_(std::move(fd)) {}
  std::mutex mu_;
  UniqueFd fd_;
  std::string buffer_;
};

}  // namespace qs::platform::fake
