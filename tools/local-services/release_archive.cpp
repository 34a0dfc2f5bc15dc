/*
 * Signs a bundle folder and packs it into a ustar archive built in memory. sign_bundle writes the
 * manifest and its signature into the folder, and pack_bundle then walks that folder and hands its
 * items to ustar_archive, so signing has to come first for the two files to be packed. Owners and
 * times are written as zero and the items are sorted, so the same contents and modes give the same
 * bytes.
 */
#include "tools/local-services/release_archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "menubar/services/update_installer.h"

namespace qs::local_services {
namespace {

// `value` in octal, zero-padded to fill `width` - 1 digits and ended by a
// NUL; false (the field left as it was) when it has more digits than that.
bool put_octal(char* field, std::size_t width, std::uint64_t value) {
  // Digits are filled from the right: 0644 in a field of 8 becomes "0000644" and a NUL. A value
  // still above zero after the leftmost digit did not fit.
  std::string digits(width - 1, '0');
  for (std::size_t i = digits.size(); i-- > 0 && value != 0; value >>= 3) digits[i] = static_cast<char>('0' + (value & 7));
  if (value != 0) return false;
  std::memcpy(field, digits.c_str(), width);
  return true;
}

}  // namespace

Result<std::string> ustar_archive(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char h[512] = {};
    std::string name = e.name + (e.type == '5' ? "/" : "");
    std::string prefix;
    if (name.size() > 100) {
      // The search starts before the last byte to skip a folder's closing slash. This last slash
      // leaves the shortest possible name, so if that is still over 100 bytes no other split
      // helps. A 120-byte path with its last slash at index 90 gives a 90-byte prefix and a
      // 29-byte name; the slash is left out, as readers put it back.
      auto cut = name.rfind('/', name.size() - 2);
      while (cut != std::string::npos && name.size() - cut - 1 > 100) cut = std::string::npos;
      if (cut == std::string::npos || cut > 155) return unexpected(Error("a name too long for the archive: " + name));
      prefix = name.substr(0, cut);
      name = name.substr(cut + 1);
    }
    if (e.link.size() > 100) return unexpected(Error("a link target too long for the archive"));
    std::memcpy(h, name.data(), name.size());
    if (!put_octal(h + 100, 8, e.mode) || !put_octal(h + 108, 8, 0) || !put_octal(h + 116, 8, 0) ||
        !put_octal(h + 124, 12, e.type == '0' ? e.data.size() : 0) || !put_octal(h + 136, 12, 0))
      return unexpected(Error("a mode or size too large for the archive: " + e.name));
    h[156] = e.type;
    std::memcpy(h + 157, e.link.data(), e.link.size());
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memcpy(h + 345, prefix.data(), prefix.size());
    // The checksum is defined over the header with its own field filled with spaces.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    // Bytes are summed unsigned; signed ones would give another total for names outside ASCII.
    for (unsigned char c : h) sum += c;
    put_octal(h + 148, 7, sum);  // six digits and a NUL; the eighth byte stays a space
    out.append(h, sizeof h);
    if (e.type == '0') {
      out += e.data;
      // Pads to a full 512-byte block: 700 bytes get 324 zeros, 1024 get none.
      out.append((512 - e.data.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of the archive.
  out.append(1024, '\0');
  return out;
}

Result<void> sign_bundle(const std::string& bundle, std::string_view identifier, std::string_view version,
                         std::string_view seed_base64) {
  auto manifest = menubar::describe_bundle(bundle, std::string(identifier), std::string(version));
  if (!manifest) return unexpected(manifest.error());
  const std::string text = menubar::manifest_text(*manifest);
  // Signed before anything is written, so a bad seed leaves the folder as it was.
  auto signature = sign_text(text, seed_base64);
  if (!signature) return unexpected(signature.error());
  QS_TRY(write_private_file(bundle + "/" + std::string(menubar::kManifestPath), text));
  QS_TRY(write_private_file(bundle + "/" + std::string(menubar::kManifestSignaturePath), *signature + "\n"));
  // pack_bundle stores the modes it finds on disk, so this also sets the two files' modes in the
  // archive.
  for (auto path : {menubar::kManifestPath, menubar::kManifestSignaturePath})
    ::chmod((bundle + "/" + std::string(path)).c_str(), 0644);
  return {};
}

Result<std::string> pack_bundle(const std::string& bundle) {
  namespace fs = std::filesystem;
  const std::string top(menubar::kBundleName);
  std::vector<ArchiveEntry> entries{{'5', top, {}, 0755, {}}};
  std::vector<fs::path> items;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec))
    items.push_back(it->path());
  if (ec) return unexpected(Error("cannot read the bundle folder"));
  // Puts a folder ahead of its contents and removes the dependence on directory listing order.
  std::sort(items.begin(), items.end());
  for (const auto& p : items) {
    // The bundle path must not end in a slash: "/tmp/B" turns "/tmp/B/Contents" into "Contents",
    // while a closing slash would cost the name its first letter.
    const std::string name = top + "/" + p.string().substr(bundle.size() + 1);
    struct stat st{};
    // lstat does not follow links, so a link is packed as a link and not as its target.
    if (::lstat(p.c_str(), &st) != 0) return unexpected(Error("cannot read " + p.string()));
    if (S_ISDIR(st.st_mode)) {
      entries.push_back({'5', name, {}, st.st_mode & 0777, {}});
    } else if (S_ISLNK(st.st_mode)) {
      entries.push_back({'2', name, {}, 0777, fs::read_symlink(p, ec).string()});
    } else {
      auto bytes = read_whole_file(p.string(), 1ull << 30);
      if (!bytes) return unexpected(Error("cannot read " + p.string()));
      entries.push_back({'0', name, std::move(*bytes), st.st_mode & 0777, {}});
    }
  }
  return ustar_archive(entries);
}

}  // namespace qs::local_services
