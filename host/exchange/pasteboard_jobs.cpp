/*
 * Turns the pasteboard's content into the clipboard-changed event, and received files into
 * pasteboard URLs. A read goes from item URLs, or else the file-name list, to paths, through stat
 * to entries, and then to the event's JSON; a picture or text is considered only when there are no
 * files. A write converts the whole list before it touches the pasteboard. The two URL functions
 * undo each other for absolute paths.
 */
#include "host/exchange/pasteboard_jobs.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/utf8.h"
#include "protocol/json/write.h"

namespace qs::host::exchange {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string file_url(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> path_of_file_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || !ascii_iequal(url.substr(0, colon), "file"))
    return fail("the copied item is not a local file");
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !ascii_iequal(host, "localhost")) return fail("the copied item is on another computer");
    if (slash == std::string_view::npos) return fail("the copied item has no path");
    rest.remove_prefix(slash);
  }
  // The query and fragment are cut before decoding, so an encoded "%3F" or "%23" remains part of
  // the file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // An incomplete or non-hex escape is kept as it stands. "%41" gives 4 * 16 + 1 = 65, the
    // letter A.
    if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
      path += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  if (path.empty() || path.front() != '/') return fail("the copied item has no path");
  return path;
}

Result<std::vector<std::string>> pasteboard_file_paths(platform::Pasteboard* pasteboard) {
  if (!pasteboard) return fail(std::string(platform::kPasteboardUnavailableText));
  std::vector<std::string> paths;
  auto items = QS_TRY(pasteboard->item_file_urls());
  if (items.size() > kMaxCopiedFiles) return fail("too many items are copied");
  for (const auto& url : items) {
    // An item without a URL is skipped, but one unusable URL fails the whole list and the older
    // list is not tried.
    if (!url) continue;
    paths.push_back(QS_TRY(path_of_file_url(*url)));
  }
  if (!paths.empty()) return paths;
  auto list = QS_TRY(pasteboard->filename_list());
  if (!list) return paths;
  if (list->size() > kMaxCopiedFiles) return fail("too many files are copied");
  return std::move(*list);
}

Result<std::vector<PasteboardFile>> pasteboard_entries(const std::vector<std::string>& paths) {
  if (paths.size() > kMaxCopiedFiles) return fail("too many files are copied");
  std::vector<PasteboardFile> out;
  for (const auto& path : paths) {
    // A decoded "%00" can put a NUL here; `c_str()` would end at it and stat would describe a
    // different path.
    if (path.find('\0') != std::string::npos) return fail("a copied path is not valid");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(Error("a copied file is gone", Error(errno_text(errno))));
    // Trailing slashes are dropped for the name only: "/a/b/" is named "b" while the entry keeps
    // its full path. "/" has no name left and is refused.
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const auto slash = p.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "/" || name == "." || name == "..") return fail("a copied path has no file name");
    out.push_back({utf8_lossy(name), path, static_cast<std::uint64_t>(st.st_size), S_ISDIR(st.st_mode)});
  }
  return out;
}

ClipboardChange clipboard_change_event(Result<std::vector<PasteboardFile>> files,
                                       std::optional<input::ClipboardSignature> content) {
  ClipboardChange change;
  // A failed list counts as an empty one. Paths stay in `change.files`; the event carries only
  // name, size and folder flag.
  if (files) change.files = std::move(*files);
  protocol::JsonValue v = protocol::JsonValue::object();
  v["event"] = "clipboard-changed";
  protocol::JsonValue list = protocol::JsonValue::array();
  for (const auto& f : change.files) {
    protocol::JsonValue e = protocol::JsonValue::object();
    e["dir"] = f.dir;
    e["name"] = f.name;
    e["size"] = f.size;
    list.push_back(std::move(e));
  }
  v["files"] = std::move(list);
  if (change.files.empty() && content && content->size != 0) {
    v["digest"] = content->text;
    v["size"] = content->size;
  }
  change.event = protocol::print_value(v);
  return change;
}

ClipboardChange read_pasteboard_job(platform::Pasteboard* pasteboard, input::HostClipboardWrite& record,
                                    std::int64_t change_count) {
  Result<std::vector<PasteboardFile>> files = pasteboard_file_paths(pasteboard).and_then(
      [](std::vector<std::string> paths) { return pasteboard_entries(paths); });
  std::lock_guard lock(record.mu);
  std::optional<input::ClipboardSignature> content;
  const auto has_files = platform::pasteboard_file_urls(pasteboard);
  const bool listed = files && !files->empty();
  // A failed listing alone does not lead to reading content: the pasteboard must also answer that
  // it holds no file URLs. If that question fails, the event has neither files nor digest.
  if (!listed && has_files && !*has_files) {
    // When the change is the one recorded for the host's last write, the stored signature is
    // reused and the content is not read.
    if (record.last && record.last->change_count == change_count) {
      content = record.last->signature;
    } else if (auto image = pasteboard->image(); image && *image) {
      // A picture is signed by its PNG encoding, for both digest and size. If encoding fails the
      // content stays empty; text is not tried instead.
      if (auto png = encode_clipboard_png(**image))
        content = input::ClipboardSignature{"image:" + crypto::sha256_hex(*png), png->size()};
    } else if (auto text = pasteboard->text(); text && *text && !(*text)->empty() &&
                                               (*text)->size() <= kMaxSignedText) {
      content = input::text_signature(**text);
    }
  }
  return clipboard_change_event(std::move(files), std::move(content));
}

Result<void> put_files_job(platform::Pasteboard* pasteboard, const std::vector<std::string>& paths) {
  if (paths.empty()) return fail("There are no files to copy.");
  std::vector<std::string> urls;
  // Each path is checked before the write, so one bad path leaves the pasteboard's content as it
  // was.
  for (const auto& p : paths) {
    if (p.empty() || p.front() != '/') return fail("This file path is not supported.");
    urls.push_back(file_url(p));
  }
  if (!pasteboard) return fail(std::string(platform::kPasteboardUnavailableText));
  if (auto w = pasteboard->write_file_urls(urls); !w)
    return fail(Error("Could not copy the files to the clipboard.", w.error()));
  return {};
}

}  // namespace qs::host::exchange
