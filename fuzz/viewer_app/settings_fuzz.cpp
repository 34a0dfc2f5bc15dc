// Fuzzes the viewer's settings readers. The input is read as a client.json
// text: what reads must write a text that reads back the same and writes the
// same text again, every host's Viewer must be complete, and every error
// names its position. The input is also read as a JSON value handed to
// Viewer::parse, whose result must hold the 34 known keys, at most 32 others
// and no legacy key, and must not change when parsed again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/json/wire.h"
#include "viewer/app/settings.h"

namespace {

namespace p = qs::protocol;
namespace v = qs::viewer;

void check(bool ok, const char* what, std::string_view detail) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_viewer(const v::Viewer& viewer, std::string_view text) {
  const std::size_t n = viewer.entries().size();
  check(n >= 34 && n <= 34 + 32, "a parsed viewer has the wrong number of keys", text);
  for (const char* key : {"bandwidth", "fps", "resolution", "monitor", "overlayX", "overlayY", "zoomAllDisplays"}) {
    check(viewer.find(key) != nullptr, "a parsed viewer lacks a known key", key);
  }
  for (const char* key : {"toolbarEdge", "toolbarOffset", "toolbarBehavior"}) {
    check(viewer.find(key) == nullptr, "a parsed viewer keeps a legacy key", key);
  }
  for (const auto& [key, value] : viewer.entries()) {
    check(!value.is_array() && !value.is_object(), "a parsed viewer keeps a container", key);
  }
  const v::Viewer again = v::Viewer::parse(viewer.to_value());
  check(again == viewer, "parsing a parsed viewer changes it", text);
  check(viewer.changed(again).empty(), "a viewer differs from itself", text);
  const std::uint32_t fps = viewer.fps();
  check(fps == 30 || fps == 60 || fps == 120, "fps outside its choices", text);
  (void)viewer.resolution();
  (void)viewer.monitor();
  (void)viewer.overlay_corner();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto settings = v::Settings::parse(text);
  if (settings) {
    const std::string written = settings->text();
    auto back = v::Settings::parse(written);
    check(back.has_value(), "the written settings do not read back", written);
    check(*back == *settings, "the written settings read back different", written);
    check(back->text() == written, "the written settings write differently", written);
    for (const auto& [host, value] : settings->viewers) {
      check(!host.empty() && host.size() <= 128, "a host key out of bounds", host);
      check(value.is_object(), "a host entry that is not an object", host);
      check_viewer(settings->viewer(host), written);
    }
    for (const auto& [host, t] : settings->h265_stalled_at) check(t != 0, "a zero stall time", host);
    check_viewer(settings->viewer("a host without settings"), written);
  } else {
    check(settings.error().text().find(" at line ") != std::string::npos, "an error without a position",
          settings.error().text());
  }

  if (auto value = p::parse_value(text)) check_viewer(v::Viewer::parse(*value), text);
  return 0;
}
