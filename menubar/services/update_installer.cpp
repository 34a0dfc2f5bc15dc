/*
 * Unpacks an update archive into a fresh folder beside the installed bundle, checks the result
 * against a signed manifest and exchanges the two bundles by one rename. The caller runs
 * prepare(), then install(), then clean_up(), which share the paths in replacement_ and copy_.
 * verify_bundle() compares two Manifest values, one parsed from the signed text and one built from
 * the disk by describe_bundle(), and it runs both before and after the swap. Errors travel as
 * Result values; once the swap is done they pass through recover(), which tries to put the old
 * bundle back and decides whether clean_up() may delete the folder.
 */
#include "menubar/services/update_installer.h"

#include <expat.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"

namespace qs::menubar {
namespace {

namespace fs = std::filesystem;

// The tar block size: each header fills one block, and file content is padded up to a multiple of
// it.
constexpr std::size_t kBlock = 512;
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxPath = 4096;
constexpr std::uint64_t kMaxManifestBytes = 16u << 20;

// Empty parts are kept, so "a//b" gives "a", "" and "b", and an empty text gives one empty part.
// Callers rely on there being at least one part when they use f[0], back() or pop_back(). The
// parts are views into the given text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto cut = text.find(by);
    out.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return out;
    text.remove_prefix(cut + 1);
  }
}

// A relative path of plain names: no empty, "." or ".." component, none
// longer than a file name may be.
bool plain_relative(std::string_view path) {
  // The split below also catches slashes at either end: "/a" and "a/" each produce an empty part,
  // so an absolute path needs no test of its own.
  if (path.empty() || path.size() > kMaxPath) return false;
  for (auto part : split(path, '/'))
    if (part.empty() || part == "." || part == ".." || part.size() > kMaxName) return false;
  // The path later goes to system calls as a C string, which would end at an embedded NUL and name
  // a different item than the one checked.
  return path.find('\0') == std::string_view::npos;
}

// Whether the link at `path` with `target` stays inside the bundle.
bool link_stays_inside(std::string_view path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto parts = split(path, '/');
  parts.pop_back();  // the link's own name
  // Counts how many folders below the bundle's top the link sits, then walks the target by text
  // alone. For "Contents/a" the depth is 1, so the target "../x" goes to 0 and back to 1 and
  // passes, while "../../x" meets the second ".." at 0 and is refused.
  std::size_t depth = parts.size();
  for (auto part : split(target, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Checked at each step and not just at the end, since a target such as "../../b/c" can climb
      // out and still finish with enough names to look deep.
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

// Loops because read() may return fewer bytes than asked for. End of file before n bytes counts as
// failure just like a read error, and out may then be partly filled.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Parses a tar number field: leading spaces, octal digits, then nothing but spaces or NULs up to
// the width. "0000644" followed by a NUL gives 420. A field without digits yields no value, so a
// blank field is not mistaken for zero.
std::optional<std::uint64_t> octal(const char* field, std::size_t width) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  bool any = false;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Tested before the multiplication: a value of at most 2^60 times 8 plus 7 still fits in 64
    // bits.
    if (value > (std::uint64_t(1) << 60)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < width; ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  if (!any) return std::nullopt;
  return value;
}

// A tar text field that fills its whole width has no closing NUL, so the length is bounded by the
// width.
std::string field_text(const char* field, std::size_t width) {
  return std::string(field, ::strnlen(field, width));
}

// Opens the folder `parts` below `root_fd`, following no link.
Result<UniqueFd> open_folder_below(int root_fd, std::span<const std::string_view> parts) {
  // Starts from a duplicate so that moving down the path never gives up the caller's root_fd, and
  // so that an empty parts list still returns a descriptor the caller owns.
  UniqueFd at(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  for (auto part : parts) {
    const std::string name(part);
    // Opening one component at a time matters: O_NOFOLLOW covers just the last component of a
    // path, so a single open of the whole path would still follow a link in the middle.
    const int next = ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail("the archive names an item inside a missing folder");
    at.reset(next);
  }
  return at;
}

// Counts the size from the same reads that feed the hash, so both describe the same bytes.
// O_NONBLOCK keeps the open from waiting if a FIFO lies at the path.
Result<std::string> hash_file(const std::string& path, std::uint64_t& size) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail("cannot read " + path);
  crypto::Sha256 hash;
  size = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read " + path);
    if (n == 0) break;
    hash.update(ByteView(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)));
    size += static_cast<std::uint64_t>(n);
  }
  const auto digest = hash.digest();
  return hex_encode(ByteView(digest.data(), digest.size()));
}

// Uses lstat, so a link counts as existing even when its target does not.
bool exists_no_follow(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Exchanges the two items in one step.
bool swap_items(const std::string& a, const std::string& b) {
  // Both paths must exist and lie on one file system. There is no moment at which either name is
  // absent, which two plain renames could not give.
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

// ---- The property list ----

namespace {

// Reading state: the element path below the root, the pending key, text.
struct PlistReader {
  int depth = 0;           // 1 plist, 2 dict, 3 key or value
  bool bad = false;
  bool in_dict = false;
  std::string element;     // the depth-3 element
  std::string text;
  std::optional<std::string> key;
  std::map<std::string, std::string> values;
};

// Enforces the expected shape as elements open: "plist" at depth 1, a single "dict" at depth 2,
// keys and values at depth 3. Faults just set bad, and read_info_plist() turns that into an error
// after the parse. Deeper elements, such as the entries of an array, only change the depth.
void plist_start(void* data, const XML_Char* name, const XML_Char**) {
  auto& r = *static_cast<PlistReader*>(data);
  ++r.depth;
  const std::string_view n = name;
  if (r.depth == 1 && n != "plist") r.bad = true;
  if (r.depth == 2) {
    if (n != "dict" || r.in_dict) r.bad = true;
    r.in_dict = true;
  }
  if (r.depth == 3) {
    r.element = n;
    r.text.clear();
    if (n != "key" && !r.key) r.bad = true;  // a value without its key
  }
}

void plist_end(void* data, const XML_Char*) {
  auto& r = *static_cast<PlistReader*>(data);
  if (r.depth == 3) {
    if (r.element == "key") {
      if (r.key) r.bad = true;  // two keys in a row
      r.key = r.text;
    } else {
      // A value that is not a "string" still uses up its key in the next line, so the following
      // key is not taken for a second one in a row. If a key occurs twice, the later text replaces
      // the earlier.
      if (r.element == "string" && r.key) r.values[*r.key] = r.text;
      r.key.reset();
    }
  }
  --r.depth;
}

// Expat may deliver the text of one element in several calls, so the pieces are appended;
// plist_start() clears the buffer when a new depth-3 element opens.
void plist_text(void* data, const XML_Char* s, int len) {
  auto& r = *static_cast<PlistReader*>(data);
  if (r.depth == 3 && r.text.size() < 65536) r.text.append(s, static_cast<std::size_t>(len));
}

// An external entity is never read: its reference fails the parse.
int refuse_external(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  return XML_STATUS_ERROR;
}

// A skipped entity would leave a gap in a value without any parse error, so the whole list is
// rejected instead.
void note_skipped(void* data, const XML_Char*, int) { static_cast<PlistReader*>(data)->bad = true; }

}  // namespace

Result<std::map<std::string, std::string>> read_info_plist(std::string_view xml) {
  // The 1 MiB limit also keeps the size within the int that XML_Parse takes.
  if (xml.size() > (1u << 20)) return fail("the bundle's Info.plist is too large");
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (!parser) return fail("cannot read the bundle's Info.plist");
  PlistReader reader;
  XML_SetUserData(parser, &reader);
  XML_SetElementHandler(parser, plist_start, plist_end);
  XML_SetCharacterDataHandler(parser, plist_text);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetExternalEntityRefHandler(parser, refuse_external);
  XML_SetSkippedEntityHandler(parser, note_skipped);
  const bool parsed =
      XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  // A key still pending here means the dictionary ended with a key that has no value. A list
  // without any "dict" is refused too, even if the XML itself is well formed.
  if (!parsed || reader.bad || !reader.in_dict || reader.key) return fail("the bundle's Info.plist is not readable");
  return reader.values;
}

std::optional<std::string> resolved_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free once copied.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// The read blocks until install() writes the line or closes the pipe; end of file or any other
// text ends the script without a launch. "kill -0" sends no signal and only tests that the process
// exists. If it is still there after the ten waits, the script gives up, so that two instances do
// not run side by side.
std::string_view relaunch_script() {
  return "IFS= read -r ready || exit 0\n"
         "[ \"$ready\" = ready ] || exit 0\n"
         "n=0\n"
         "while kill -0 \"$1\" 2>/dev/null && [ \"$n\" -lt 10 ]; do sleep 1; n=$((n + 1)); done\n"
         "kill -0 \"$1\" 2>/dev/null && exit 0\n"
         "exec \"$2/Contents/MacOS/Quillstone\" --after-update";
}

// ---- The manifest ----

Result<Manifest> read_manifest(std::string_view text) {
  // The last line feed is required and then removed, as the split would otherwise yield an extra
  // empty line that the item loop refuses. A manifest of just the three heading lines is valid and
  // has no items.
  if (!text.ends_with('\n')) return fail("the bundle's manifest does not end with a line feed");
  text.remove_suffix(1);
  auto lines = split(text, '\n');
  if (lines.size() < 3 || lines[0] != kManifestTag) return fail("the bundle's manifest has no valid heading");
  Manifest m;
  m.identifier = std::string(lines[1]);
  m.version = std::string(lines[2]);
  if (m.identifier.empty() || m.version.empty()) return fail("the bundle's manifest names no identifier or version");
  std::set<std::string> seen;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    // The first field and the exact field count together select the kind. A path containing a tab
    // therefore changes the count and makes the line unreadable instead of being cut.
    auto f = split(lines[i], '\t');
    ManifestItem item;
    if (f[0] == "f" && f.size() == 5) {
      item.kind = 'f';
      item.sha256 = std::string(f[1]);
      std::uint64_t n = 0;
      // Twelve decimal digits stay below 10^12, so the sum below cannot overflow 64 bits.
      if (f[2].empty() || f[2].size() > 12) return fail("a manifest line has a bad size");
      for (char c : f[2]) {
        if (c < '0' || c > '9') return fail("a manifest line has a bad size");
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      item.size = n;
      // The mode is read as octal, so "755" becomes 493, the same number describe_bundle() gets
      // from the permission bits on disk.
      auto mode = octal(f[3].data(), f[3].size());
      if (!mode || *mode > 0777 || f[3].size() > 4) return fail("a manifest line has a bad mode");
      item.mode = static_cast<unsigned>(*mode);
      if (item.sha256.size() != 64 || item.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
        return fail("a manifest line has a bad digest");
      item.path = std::string(f[4]);
    } else if (f[0] == "d" && f.size() == 2) {
      item.kind = 'd';
      item.path = std::string(f[1]);
    } else if (f[0] == "l" && f.size() == 3) {
      item.kind = 'l';
      item.target = std::string(f[1]);
      item.path = std::string(f[2]);
      if (!link_stays_inside(item.path, item.target)) return fail("a link of the bundle leads outside it");
    } else {
      return fail("the bundle's manifest has an unreadable line");
    }
    if (!plain_relative(item.path)) return fail("the bundle's manifest names an unusable path");
    if (item.path == kManifestPath || item.path == kManifestSignaturePath)
      return fail("the bundle's manifest lists itself");
    // Unique paths are what allows verify_bundle() to compare the two item counts and then look up
    // only the listed side.
    if (!seen.insert(item.path).second) return fail("the bundle's manifest names a path twice");
    m.items.push_back(std::move(item));
  }
  return m;
}

// Writes the lines in the field order that read_manifest() expects, items in the order given. Any
// kind other than 'f' or 'd' is written as a link.
std::string manifest_text(const Manifest& m) {
  std::string out = std::string(kManifestTag) + "\n" + m.identifier + "\n" + m.version + "\n";
  for (const auto& i : m.items) {
    if (i.kind == 'f') {
      char mode[8];
      // Printed without a leading zero: permission bits of 0755 become "755", within the four
      // characters the reader accepts.
      std::snprintf(mode, sizeof mode, "%o", i.mode);
      out += "f\t" + i.sha256 + "\t" + std::to_string(i.size) + "\t" + mode + "\t" + i.path + "\n";
    } else if (i.kind == 'd') {
      out += "d\t" + i.path + "\n";
    } else {
      out += "l\t" + i.target + "\t" + i.path + "\n";
    }
  }
  return out;
}

// Fills only the fields that belong to each kind and leaves the others at their defaults, as
// read_manifest() does, so verify_bundle() can compare all fields without looking at the kind. A
// folder's mode is thus not part of the comparison.
Result<Manifest> describe_bundle(const std::string& bundle, std::string identifier, std::string version) {
  Manifest m{std::move(identifier), std::move(version), {}};
  std::error_code ec;
  // Without the option to follow directory links, a link to a folder is listed as a link and its
  // contents are not walked.
  fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec);
  if (ec) return fail("cannot read the bundle folder " + bundle);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail("cannot read the bundle folder " + bundle);
    const std::string full = it->path().string();
    // Cuts off the bundle path and one slash, so bundle must be passed without a trailing slash.
    const std::string path = full.substr(bundle.size() + 1);
    if (path == kManifestPath || path == kManifestSignaturePath) continue;
    struct stat st{};
    if (::lstat(full.c_str(), &st) != 0) return fail("cannot read " + full);
    ManifestItem item;
    item.path = path;
    if (S_ISDIR(st.st_mode)) {
      item.kind = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      item.kind = 'l';
      item.target = fs::read_symlink(full, ec).string();
      if (ec) return fail("cannot read the link " + full);
    } else if (S_ISREG(st.st_mode)) {
      item.kind = 'f';
      item.mode = st.st_mode & 0777;
      item.sha256 = QS_TRY(hash_file(full, item.size));
    } else {
      return fail("the bundle holds an item that is neither file, folder nor link: " + path);
    }
    m.items.push_back(std::move(item));
  }
  // Directory order is unspecified; sorting by path makes the same tree give the same manifest
  // text.
  std::sort(m.items.begin(), m.items.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return m;
}

Result<void> verify_bundle(const std::string& bundle, std::string_view identifier, std::string_view version,
                           std::span<const std::string> keys) {
  struct stat st{};
  if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("the update holds no app bundle");
  const std::string manifest_path = bundle + "/" + std::string(kManifestPath);
  const std::string signature_path = bundle + "/" + std::string(kManifestSignaturePath);
  for (const auto& p : {manifest_path, signature_path})
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("the bundle is not signed");
  auto text = read_whole_file(manifest_path, kMaxManifestBytes);
  auto signature_text = read_whole_file(signature_path, 4096);
  if (!text || !signature_text) return fail("the bundle's signature cannot be read");
  std::string sig = *signature_text;
  while (!sig.empty() && (sig.back() == '\n' || sig.back() == '\r')) sig.pop_back();
  auto signature = base64_decode(sig);
  bool signed_ok = false;
  // One matching key is enough, which allows several release keys at once. A key or signature that
  // does not decode simply never matches, and an empty key list refuses the bundle.
  for (const auto& key : keys) {
    auto raw = base64_decode(key);
    if (signature && raw && crypto::ed25519_verify(*raw, as_bytes(*text), *signature)) signed_ok = true;
  }
  if (!signed_ok) return fail("the bundle's signature does not verify");
  // Parsed only after the signature has verified, so nothing in the manifest is acted on before
  // that.
  const Manifest listed = QS_TRY(read_manifest(*text));
  if (listed.identifier != identifier) return fail("the bundle has another identifier");
  if (listed.version != version) return fail("the bundle has another version");
  const Manifest found = QS_TRY(describe_bundle(bundle, listed.identifier, listed.version));
  // The pointers refer into found.items, which must stay unchanged while the map is in use.
  std::map<std::string, const ManifestItem*> on_disk;
  for (const auto& i : found.items) on_disk[i.path] = &i;
  // Equal counts plus a match for every listed path mean the two sets are the same, so an extra
  // item on disk cannot go unnoticed. With three listed and four found, the check fails here; with
  // one renamed, the lookup below fails.
  if (on_disk.size() != listed.items.size()) return fail("the bundle's items differ from its manifest");
  for (const auto& want : listed.items) {
    auto it = on_disk.find(want.path);
    if (it == on_disk.end()) return fail("the bundle lacks " + want.path);
    const ManifestItem& have = *it->second;
    if (have.kind != want.kind || have.sha256 != want.sha256 || have.size != want.size || have.mode != want.mode ||
        have.target != want.target)
      return fail("the bundle's item differs from its manifest: " + want.path);
  }
  // Links resolve inside the bundle on disk too: a chain of links could
  // leave it where each one alone stays inside.
  auto root = resolved_path(bundle);
  if (!root) return fail("the bundle folder cannot be resolved");
  for (const auto& item : listed.items) {
    if (item.kind != 'l') continue;
    // Resolving fails for a dangling link, which is therefore refused as well. The slash added to
    // the root keeps a sibling whose name merely begins with the bundle's name from passing as
    // inside.
    auto where = resolved_path(bundle + "/" + item.path);
    if (!where || !where->starts_with(*root + "/")) return fail("a link of the bundle leads outside it: " + item.path);
  }
  auto plist_text = read_whole_file(bundle + "/Contents/Info.plist", 1u << 20);
  if (!plist_text) return fail("the bundle has no Info.plist");
  const auto info = QS_TRY(read_info_plist(*plist_text));
  auto identifier_it = info.find("CFBundleIdentifier");
  auto version_it = info.find("CFBundleShortVersionString");
  if (identifier_it == info.end() || identifier_it->second != identifier) return fail("the bundle has another identifier");
  if (version_it == info.end() || version_it->second != version) return fail("the bundle has another version");
  // Only the first line of this file counts; without a line feed the whole text is compared.
  auto stated = read_whole_file(bundle + "/Contents/version", 4096);
  if (!stated || stated->substr(0, stated->find('\n')) != version) return fail("the bundle states another version");
  return {};
}

// ---- The archive ----

Result<void> extract_archive(int fd, const std::string& into) {
  UniqueFd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return fail("cannot open the folder for the update");
  std::uint64_t total = 0;
  std::array<char, kBlock> h{};
  for (std::size_t entries = 0;; ++entries) {
    if (!read_exact(fd, h.data(), kBlock)) return fail("the update archive is cut short");
    if (std::all_of(h.begin(), h.end(), [](char c) { return c == 0; })) return {};
    // Tested after the end marker, so an archive with exactly the maximum number of items is still
    // accepted.
    if (entries == kMaxArchiveEntries) return fail("the update archive has too many items");
    if (std::memcmp(h.data() + 257, "ustar", 5) != 0) return fail("the update archive is not a ustar archive");
    auto stated_sum = octal(h.data() + 148, 8);
    // The ustar checksum is the sum of all header bytes as unsigned values, with its own eight
    // bytes at 148 to 155 counted as spaces.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i)
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    if (!stated_sum || *stated_sum != sum) return fail("the update archive has a damaged header");
    std::string name = field_text(h.data(), 100);
    // A longer path is stored in two fields, the leading folders in the prefix and the rest in the
    // name, and is joined with a slash.
    const std::string prefix = field_text(h.data() + 345, 155);
    if (!prefix.empty()) name = prefix + "/" + name;
    const char type = h[156];
    auto size = octal(h.data() + 124, 12);
    auto mode = octal(h.data() + 100, 8);
    if (!size || !mode) return fail("the update archive has a damaged header");
    // Tar writers commonly end folder names with a slash, which plain_relative() would refuse as
    // an empty last part.
    if (type == '5' && name.ends_with('/')) name.pop_back();
    if (!plain_relative(name)) return fail("the update archive names an unusable path");
    auto parts = split(name, '/');
    const std::string leaf(parts.back());
    parts.pop_back();
    // The parent must already exist, so an archive has to list a folder before its contents. A
    // link extracted earlier is not accepted as a parent.
    UniqueFd parent = QS_TRY(open_folder_below(root.get(), parts));
    if (type == '0' || type == '\0') {
      total += *size;
      // Counts the stated size before anything is written, so an oversized item is refused without
      // filling the disk first.
      if (total > kMaxArchiveBytes) return fail("the update archive is too large");
      UniqueFd out(::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (out.get() < 0) return fail("cannot create " + name + " from the update archive");
      std::uint64_t left = *size;
      std::array<char, 65536> buf{};
      while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        if (!read_exact(fd, buf.data(), n)) return fail("the update archive is cut short");
        QS_TRY(write_all(out.get(), std::string_view(buf.data(), n)));
        left -= n;
      }
      // Set through the descriptor after writing, since the mode given at creation is subject to
      // the umask while the manifest check needs the exact bits. The mask drops set-user-ID,
      // set-group-ID and sticky bits.
      if (::fchmod(out.get(), static_cast<mode_t>(*mode & 0777)) != 0) return fail("cannot set the mode of " + name);
      // Content is padded to a full block: 700 bytes leave 188 in the last block, so 324 are
      // skipped. The outer remainder turns 512 into 0 when the size is already a multiple.
      const std::size_t pad = static_cast<std::size_t>((kBlock - *size % kBlock) % kBlock);
      if (pad && !read_exact(fd, buf.data(), pad)) return fail("the update archive is cut short");
    } else if (type == '5') {
      if (*size != 0) return fail("the update archive has a folder with content");
      if (::mkdirat(parent.get(), leaf.c_str(), 0700) != 0) return fail("cannot create the folder " + name);
      // Folders stay searchable and writable by us, whatever the archive says.
      const int made = ::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (made < 0) return fail("cannot open the folder " + name);
      // Write permission for group and others is dropped and full access for the owner added: 0777
      // and 0555 both become 0755. The manifest holds no folder modes, so this does not affect
      // verification.
      UniqueFd folder(made);
      (void)::fchmod(folder.get(), static_cast<mode_t>((*mode & 0755) | 0700));
    } else if (type == '2') {
      if (*size != 0) return fail("the update archive has a link with content");
      const std::string target = field_text(h.data() + 157, 100);
      if (!link_stays_inside(name, target)) return fail("the update archive has a link leading outside: " + name);
      if (::symlinkat(target.c_str(), parent.get(), leaf.c_str()) != 0) return fail("cannot create the link " + name);
    } else {
      return fail("the update archive holds an item of an unsupported kind");
    }
  }
}

// ---- The installer ----

BundleInstaller::BundleInstaller(std::string bundle, std::string archive, std::string version, std::string identifier,
                                 std::vector<std::string> keys)
    : bundle_(std::move(bundle)),
      archive_(std::move(archive)),
      version_(std::move(version)),
      identifier_(std::move(identifier)),
      keys_(std::move(keys)) {}

// Does not remove the private folder; that happens only in clean_up().
BundleInstaller::~BundleInstaller() = default;

std::optional<pid_t> BundleInstaller::helper_pid() const {
  if (!helper_) return std::nullopt;
  return helper_->pid();
}

Result<void> BundleInstaller::prepare() {
  std::string folder = parent_folder(bundle_) + "/.Quillstone-update-XXXXXX";
  if (!::mkdtemp(folder.data())) return fail("cannot create a folder next to the app: " + std::string(std::strerror(errno)));
  // Stored as soon as the folder exists, so clean_up() can remove it whichever later step fails.
  replacement_ = folder;
  copy_ = replacement_ + "/" + std::string(kBundleName);
  // The archive only as a regular file: no link followed, no FIFO waited on.
  UniqueFd in(::open(archive_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("the downloaded update is not a file");
  // O_NONBLOCK was only needed for the open; now that the item is known to be a regular file, it
  // is cleared for the reads that follow.
  const int flags = ::fcntl(in.get(), F_GETFL);
  (void)::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
  QS_TRY(extract_archive(in.get(), replacement_));
  return verify_bundle(copy_, identifier_, version_, keys_);
}

Result<void> BundleInstaller::install() {
  if (copy_.empty() || !exists_no_follow(copy_)) return fail("the update was not prepared");
  if (!swap_items(copy_, bundle_)) return fail("cannot swap the app: " + std::string(std::strerror(errno)));
  // From here the old bundle lies at copy_.
  if (auto again = verify_bundle(bundle_, identifier_, version_, keys_); !again) return recover(again.error(), true);
  std::error_code ec;
  fs::remove(archive_, ec);
  if (ec) return recover(fail("cannot remove the downloaded update").error(), true);
  auto null_device = open_dev_null();
  auto ready = make_pipe();
  if (!null_device || !ready) return recover(fail("cannot start the relaunch").error(), true);
  SpawnOptions options;
  // With "sh -c", the argument after the script becomes "$0", so the process id arrives as "$1"
  // and the bundle as "$2".
  options.argv = {"/bin/sh", "-c", std::string(relaunch_script()), "quillstone-update", std::to_string(::getpid()),
                  bundle_};
  options.search_path = false;
  options.fds = {{0, ready->read.get()}, {1, null_device->get()}, {2, null_device->get()}};
  // Started before the old bundle is moved aside, since the helper does nothing until it is told
  // "ready". Every step that can still fail comes before that line is sent.
  auto helper = spawn(options);
  if (!helper) return recover(helper.error(), true);
  helper_ = std::move(*helper);
  ready->read.reset();
  const std::string previous = replacement_ + "/previous";
  if (::rename(copy_.c_str(), previous.c_str()) != 0) {
    ready->write.reset();  // end of file: the helper ends without relaunching
    (void)helper_->signal(SIGTERM);
    return recover(fail("cannot set the old app aside").error(), true);
  }
  // copy_ must follow the rename, because recover() looks for the old bundle there.
  copy_ = previous;
  if (!write_all(ready->write.get(), "ready\n")) {
    ready->write.reset();
    (void)helper_->signal(SIGTERM);
    return recover(fail("cannot tell the relaunch to go ahead").error(), true);
  }
  ready->write.reset();
  // With copy_ empty, another install() is refused, and the old bundle under "previous" goes when
  // clean_up() deletes the folder.
  copy_.clear();
  return {};
}

Result<void> BundleInstaller::recover(Error error, bool swapped) {
  if (!swapped) return fail(std::move(error));
  const std::string old_place = copy_;
  const bool bundle_there = exists_no_follow(bundle_);
  const bool old_there = !old_place.empty() && exists_no_follow(old_place);
  // Three cases: with both bundles present they are swapped back; with only the old one it is
  // renamed into place; with no old one nothing can be restored. The flag ends up true when the
  // move back failed or neither bundle was found, which stops clean_up() from deleting the folder.
  // The original error is returned in each case.
  if (bundle_there && old_there) {
    keep_recovery_copy_ = !swap_items(old_place, bundle_);
  } else if (old_there) {
    keep_recovery_copy_ = ::rename(old_place.c_str(), bundle_.c_str()) != 0;
  } else {
    keep_recovery_copy_ = !bundle_there;
  }
  return fail(std::move(error));
}

void BundleInstaller::clean_up() {
  if (keep_recovery_copy_ || replacement_.empty()) return;
  std::error_code ec;
  fs::remove_all(replacement_, ec);
  // Clearing the path makes a second call do nothing.
  replacement_.clear();
}

}  // namespace qs::menubar
