/*
 * Answers which displays exist and how large they are, from one of two sources. One walks the
 * connector folders under a root path and takes the first usable mode; the other asks a display
 * configuration object and turns its modes into pixel sizes and its origins into positions
 * relative to the main display. The factory at the end picks the source once, when it is called.
 */
#include "platform/linux/display_server.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/linux/randr_display_config.h"

namespace qs::platform::linux_impl {
namespace {

std::string first_line(const std::filesystem::path& file) {
  // A file that cannot be opened gives an empty line, which callers treat as not connected or as
  // no mode.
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
  // The height only has to start with a number, while the width must fill everything before the x:
  // "1920x1080i" gives 1920 by 1080.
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
  // Directory order is unspecified, so sorting makes the choice repeatable. The order is by text:
  // "card10-…" comes before "card2-…".
  std::sort(connectors.begin(), connectors.end());
  for (const auto& c : connectors) {
    if (first_line(c / "status") != "connected") continue;
    PixelSize size;
    // A connected display without a readable mode is passed over and the next connector is tried.
    if (parse_mode(first_line(c / "modes"), size)) return size;
  }
  return fail("no display is connected");
}

std::uint32_t ConfigDisplayServer::main_display_id() { return config_->main_display(); }

std::optional<PixelSize> ConfigDisplayServer::display_mode_pixels(std::uint32_t display_id) {
  auto mode = config_->current_mode(display_id);
  // A zero width would divide by zero below.
  if (!mode || mode->pixels == 0 || mode->width == 0) return std::nullopt;
  // The mode's pixel height keeps its shape: points scaled as the width is.
  const std::uint64_t height = std::uint64_t{mode->height} * mode->pixels / mode->width;
  // A mode of 1440 x 900 points that is 2880 pixels wide gives a height of 900 * 2880 / 1440 =
  // 1800. The result is capped to fit 32 bits.
  return PixelSize{mode->pixels, static_cast<std::uint32_t>(std::min<std::uint64_t>(height, 0xffffffffu))};
}

Result<PixelSize> ConfigDisplayServer::main_display_pixels() {
  const std::uint32_t main = config_->main_display();
  if (main == 0) return fail("no display is connected");
  auto size = display_mode_pixels(main);
  if (!size) return fail("the main display has no current mode");
  return *size;
}

Result<std::vector<DisplayBounds>> ConfigDisplayServer::active_displays() {
  constexpr std::uint32_t kMaxDisplays = 32;
  auto ids = config_->online_displays(kMaxDisplays);
  if (!ids) return fail(ids.error());
  const std::uint32_t main = config_->main_display();
  const DisplayOrigin corner = config_->origin(main);
  std::vector<DisplayBounds> out;
  for (std::uint32_t id : *ids) {
    if (config_->mirrors_display(id) != 0) continue;
    auto mode = config_->current_mode(id);
    if (!mode) continue;
    const DisplayOrigin at = config_->origin(id);
    // Subtracting the main display's corner puts that display at (0, 0): with the main one at
    // (1920, 0), a display at (0, 0) is listed at (-1920, 0).
    out.push_back({id, at.x - corner.x, at.y - corner.y, static_cast<double>(mode->width),
                   static_cast<double>(mode->height), id == main});
  }
  if (out.empty()) return fail("no display is connected");
  return out;
}

std::unique_ptr<DisplayServer> make_display_server() {
  if (const char* display = std::getenv("DISPLAY"); display && *display) {
    std::shared_ptr<DisplayConfig> randr = make_randr_display_config(display);
    // A set DISPLAY is not enough: at least one online display must be listed, otherwise the DRM
    // source is used.
    if (auto listed = randr->online_displays(1); listed && !listed->empty())
      return std::make_unique<ConfigDisplayServer>(std::move(randr));
  }
  return std::make_unique<DrmDisplayServer>();
}

}  // namespace qs::platform::linux_impl
