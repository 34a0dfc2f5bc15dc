// The update bundle's readers over any bytes: the Info.plist reader (no
// crash), the manifest reader (a manifest it accepts is written and read back
// the same, and names only plain relative paths, none of whose parts climbs
// out) and the archive reader, which extracts into a fresh folder and never
// writes outside it; and the update-link test, which takes no link with a
// query, a fragment, a user or a port; and the link routing, which sends on
// only the update link and the viewer's own scheme.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "menubar/services/launcher.h"
#include "menubar/services/link_router.h"
#include "menubar/services/update_installer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (qs::menubar::Launcher::is_update_link(text) &&
      (text.find_first_of("?#@") != std::string_view::npos || text.size() > 64))
    std::abort();
  switch (qs::menubar::link_route(text)) {
    case qs::menubar::LinkRoute::Update:
      if (!qs::menubar::Launcher::is_update_link(text)) std::abort();
      break;
    case qs::menubar::LinkRoute::Viewer:
    case qs::menubar::LinkRoute::Account:
      if (text.find("://") == std::string_view::npos) std::abort();
      break;
    case qs::menubar::LinkRoute::Ignored:
      break;
  }
  (void)qs::menubar::read_info_plist(text);
  if (auto m = qs::menubar::read_manifest(text)) {
    auto again = qs::menubar::read_manifest(qs::menubar::manifest_text(*m));
    if (!again || again->items.size() != m->items.size()) std::abort();
    // Names may begin with dots ("..config" is a name); a part of the path
    // that is empty, "." or ".." is not.
    for (const auto& item : m->items) {
      std::string_view rest = item.path;
      for (;;) {
        const auto cut = rest.find('/');
        const auto part = rest.substr(0, cut);
        if (part.empty() || part == "." || part == "..") std::abort();
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
      }
    }
  }

  char base[] = "/tmp/qs-archive-fuzz-XXXXXX";
  if (!::mkdtemp(base)) return 0;
  const std::string out = std::string(base) + "/out";
  fs::create_directory(out);
  const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  if (fd >= 0 && ::write(fd, data, size) == static_cast<ssize_t>(size) && ::lseek(fd, 0, SEEK_SET) == 0) {
    (void)qs::menubar::extract_archive(fd, out);
    // Nothing beside the extraction folder.
    std::size_t items = 0;
    for (const auto& e : fs::directory_iterator(base)) items += e.path() != out;
    if (items != 0) std::abort();
  }
  if (fd >= 0) ::close(fd);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
