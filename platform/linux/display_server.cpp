#include "platform/linux/display_server.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace qs::platform::linux_impl {
namespace {

std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

// "1920x1080" (a mode line may carry a suffix such as "i").
bool parse_mode(std::string_view line, PixelSize& out) {
  auto x = line.find('x');
  if (x == std::string_view::npos || x == 0) return false;
  const char* end = line.data() + line.size();
  auto w = std::from_chars(line.data(), line.data() + x, out.width);
  if (w.ec != std::errc() || w.ptr != line.data() + x) return false;
  auto h = std::from_chars(line.data() + x + 1, end, out.height);
  return h.ec == std::errc() && h.ptr != line.data() + x + 1 && out.width > 0 && out.height > 0;
}

}  // namespace

DrmDisplayServer::DrmDisplayServer(std::filesystem::path drm_root) : root_(std::move(drm_root)) {}

Result<PixelSize> DrmDisplayServer::main_display_pixels() {
  std::error_code ec;
  std::vector<std::filesystem::path> connectors;
  for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    // Connectors are named "<card>-<connector>", for example "card0-HDMI-A-1".
    const std::string name = it->path().filename().string();
    if (name.rfind("card", 0) == 0 && name.find('-') != std::string::npos) connectors.push_back(it->path());
  }
  if (ec) return fail("cannot list the displays: " + ec.message());
  std::sort(connectors.begin(), connectors.end());
  for (const auto& c : connectors) {
    if (first_line(c / "status") != "connected") continue;
    PixelSize size;
    if (parse_mode(first_line(c / "modes"), size)) return size;
  }
  return fail("no display is connected");
}

std::unique_ptr<DisplayServer> make_display_server() { return std::make_unique<DrmDisplayServer>(); }

}  // namespace qs::platform::linux_impl
