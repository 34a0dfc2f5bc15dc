// qs-release-archive <bundle folder> <version> <archive>: signs the bundle
// with the development release key (or the seed in QS_RELEASE_SEED) and
// writes the update archive the menu-bar app installs.
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "menubar/services/update_installer.h"
#include "tools/local-services/release_archive.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: qs-release-archive <bundle folder> <version> <archive>\n";
    return 2;
  }
  const char* seed = std::getenv("QS_RELEASE_SEED");
  auto signed_ok = qs::local_services::sign_bundle(argv[1], qs::menubar::kBundleIdentifier, argv[2],
                                                   seed ? seed : qs::local_services::kDevReleaseSeed);
  if (!signed_ok) {
    std::cerr << "Error: " << signed_ok.error().to_string() << "\n";
    return 1;
  }
  auto archive = qs::local_services::pack_bundle(argv[1]);
  if (!archive) {
    std::cerr << "Error: " << archive.error().to_string() << "\n";
    return 1;
  }
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << *archive;
  return out ? 0 : 1;
}
