// Installing a new bundle in place of the running one.
//
// The update is a tar archive (ustar) with "Quillstone.app" at its top,
// already checked by the host agent against the signed release entry (size,
// SHA-256, Ed25519). The installer extracts it into a private folder next
// to the running bundle (so on the same file system) and checks the bundle
// there before anything of the installed one is touched:
//
//   Contents/manifest      the bundle's manifest, whose lines are
//     quillstone-bundle-v1
//     <identifier>
//     <version>
//     f<TAB><sha256><TAB><size><TAB><mode, octal><TAB><path>   a file
//     d<TAB><path>                                             a folder
//     l<TAB><target><TAB><path>                                a link
//   Contents/manifest.sig  Standard Base64 of the Ed25519 signature of the
//                          manifest's bytes by one of the release keys
//
// Every item of the bundle must be listed and match (kind, size, mode,
// SHA-256, link target), nothing listed may be missing, paths are relative
// without ".", ".." or repeated names, links resolve inside the bundle,
// the identifier is the running app's and the version the offered one, and
// "Contents/Info.plist" ("CFBundleIdentifier", "CFBundleShortVersionString")
// and "Contents/version" say the same.
//
// The swap exchanges the two folders in one step (renameat2 with
// RENAME_EXCHANGE); the installed bundle is checked again and the old one
// put back when that fails. The relaunch helper is a fixed shell script
// that waits for "ready" on its standard input, then for this process to
// end (checking once a second, ten times at most), and then starts the new
// bundle's main program with "--after-update".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace qs::menubar {

inline constexpr std::string_view kBundleName = "Quillstone.app";
inline constexpr std::string_view kManifestPath = "Contents/manifest";
inline constexpr std::string_view kManifestSignaturePath = "Contents/manifest.sig";
inline constexpr std::string_view kManifestTag = "quillstone-bundle-v1";
// The bundle identifier of the host app.
inline constexpr std::string_view kBundleIdentifier = "com.quillstone.host";
// The main program inside "Contents/MacOS" that the relaunch starts.
inline constexpr std::string_view kMainProgram = "Quillstone";

// Bounds of the archive reader.
inline constexpr std::size_t kMaxArchiveEntries = 100000;
inline constexpr std::uint64_t kMaxArchiveBytes = 200ull * 1048576;

// The path with every link resolved; none when it does not resolve.
std::optional<std::string> resolved_path(const std::string& path);

// The text values of the top-level dictionary of an XML property list
// ("<plist><dict><key>…</key><string>…</string>…</dict></plist>"); keys
// whose value is not text are left out. No external entities are read.
Result<std::map<std::string, std::string>> read_info_plist(std::string_view xml);

// The relaunch helper's script ("$1" the process id, "$2" the bundle).
std::string_view relaunch_script();

// One item of a manifest.
struct ManifestItem {
  char kind = 'f';  // 'f' file, 'd' folder, 'l' link
  std::string path;
  std::string sha256;   // files
  std::uint64_t size = 0;
  unsigned mode = 0;    // files: the permission bits
  std::string target;   // links
};

struct Manifest {
  std::string identifier;
  std::string version;
  std::vector<ManifestItem> items;
};

// Reads a manifest's text; an error names the first fault.
Result<Manifest> read_manifest(std::string_view text);
// A manifest's text for the items (the release-archive maker's side).
std::string manifest_text(const Manifest& manifest);
// The manifest of the bundle folder as it lies on disk (files, folders and
// links, the manifest and its signature left out).
Result<Manifest> describe_bundle(const std::string& bundle, std::string identifier, std::string version);

// Checks the bundle at `bundle` as described above against `keys` (Base64
// Ed25519 public keys).
Result<void> verify_bundle(const std::string& bundle, std::string_view identifier, std::string_view version,
                           std::span<const std::string> keys);

// Extracts the ustar archive read from `fd` into the folder `into` (which
// must be empty): regular files, folders and symbolic links only; no
// absolute, "." or ".." names; each item created without following links
// and never over an existing one; bounded in entries, name length and
// total size.
Result<void> extract_archive(int fd, const std::string& into);

class BundleInstaller {
 public:
  // `bundle`: the installed bundle's folder; `archive`: the verified
  // download; `version`: the short version the new bundle must carry.
  BundleInstaller(std::string bundle, std::string archive, std::string version, std::string identifier,
                  std::vector<std::string> keys);
  ~BundleInstaller();

  // Extracts the archive next to the bundle and checks the new bundle.
  Result<void> prepare();
  // Swaps the bundles, checks the installed one, removes the archive and
  // starts the relaunch helper (told "ready"). On failure the old bundle
  // is back in its place whenever it still exists.
  Result<void> install();
  // Removes the private folder (with the old bundle after a success),
  // unless a copy there may be the only one left.
  void clean_up();

  const std::string& replacement() const { return replacement_; }
  // The relaunch helper, once started.
  std::optional<pid_t> helper_pid() const;

 private:
  Result<void> recover(Error error, bool swapped);

  std::string bundle_;
  std::string archive_;
  std::string version_;
  std::string identifier_;
  std::vector<std::string> keys_;
  std::string replacement_;  // the private folder next to the bundle
  std::string copy_;         // the new bundle inside it
  bool keep_recovery_copy_ = false;
  std::optional<Child> helper_;
};

}  // namespace qs::menubar
