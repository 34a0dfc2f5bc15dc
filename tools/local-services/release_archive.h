// The release-archive maker: signs a bundle folder (its manifest and the
// manifest's signature, with the development release key unless another
// seed is given) and packs it as the ustar archive the menu-bar app
// installs, "Quillstone.app" at its top. For the local services, the tests
// and `qs-release-archive`; never linked into programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tools/local-services/release_signing.h"

namespace qs::local_services {

// One item of a ustar archive: type '0' file, '5' folder, '2' link.
struct ArchiveEntry {
  char type = '0';
  std::string name;
  std::string data;  // a file's bytes
  unsigned mode = 0644;
  std::string link;  // a link's target
};

// The archive's bytes (names longer than 100 bytes split into the prefix).
Result<std::string> ustar_archive(const std::vector<ArchiveEntry>& entries);

// Writes "Contents/manifest" and "Contents/manifest.sig" into the bundle
// folder for this identifier and version.
Result<void> sign_bundle(const std::string& bundle, std::string_view identifier, std::string_view version,
                         std::string_view seed_base64 = kDevReleaseSeed);

// The bundle folder packed under "Quillstone.app/" (sign it first).
Result<std::string> pack_bundle(const std::string& bundle);

}  // namespace qs::local_services
