/*
 * Reads, queries and saves the per-host viewer settings kept in one JSON file. Reading goes from
 * bytes through parse into a FileForm, whose loosely typed maps from_file_form then filters entry
 * by entry, so one bad host entry does not cost the others. Saving is a read-modify-write under a
 * lock file: save_viewer_to loads the current file, replaces one host's entry, updates the values
 * new hosts inherit, drops old stall times and writes the whole text back.
 */
#include "viewer/app/settings.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "program/config_folder.h"
#include "protocol/json/wire.h"

namespace qs::viewer {

// The overlay corner written as its name ("topLeft", ...).
constexpr auto json_shape(OverlayPosition) {
  return protocol::shape::unit_enum<OverlayPosition>("OverlayPosition",
                                                     {{OverlayPosition::TopLeft, "topLeft"},
                                                      {OverlayPosition::TopRight, "topRight"},
                                                      {OverlayPosition::BottomLeft, "bottomLeft"},
                                                      {OverlayPosition::BottomRight, "bottomRight"}});
}

namespace {

// The file holds a few kilobytes per host; anything this large is not ours.
constexpr std::uint64_t kMaxFileBytes = 16u * 1024u * 1024u;
// Applied when the file is read: entries with an empty or longer key are dropped.
constexpr std::size_t kMaxHostKeyBytes = 128;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Any value of the overlay corner reads without failing: a name in any
// spelling of letter case, hyphens, underscores or spaces, and TopLeft for
// everything else. Null is none (the default depends on the rest).
std::optional<OverlayPosition> read_overlay(protocol::JsonView v) {
  if (v.is_null()) return std::nullopt;
  const auto text = v.string();
  if (!text) return OverlayPosition::TopLeft;
  std::string plain;
  for (const char c : *text) {
    // The character functions need an unsigned value; a negative char would be undefined
    // behaviour. The 0x80 test keeps the result ASCII whatever the locale, so "Top-Right" and
    // "top_right" both become "topright".
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) && u < 0x80) plain.push_back(static_cast<char>(std::tolower(u)));
  }
  if (plain == "topright") return OverlayPosition::TopRight;
  if (plain == "bottomleft") return OverlayPosition::BottomLeft;
  if (plain == "bottomright") return OverlayPosition::BottomRight;
  return OverlayPosition::TopLeft;
}

// The file as the reader sees it: the two host maps taken as any JSON value
// and filtered afterwards, the overlay corner's default settled afterwards.
struct FileForm {
  std::optional<bool> match_screen;
  std::optional<OverlayPosition> overlay_position;
  std::optional<protocol::JsonValue> viewers;
  std::optional<protocol::JsonValue> h265_stalled_at;

  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("Settings", optional("matchScreen", &FileForm::match_screen),
                  lenient("overlayPosition", &FileForm::overlay_position, &read_overlay),
                  optional("viewers", &FileForm::viewers), optional("h265StalledAt", &FileForm::h265_stalled_at));
  }
};

bool usable_host_key(const std::string& key) { return !key.empty() && key.size() <= kMaxHostKeyBytes; }

Settings from_file_form(FileForm f) {
  Settings s;
  s.match_screen = f.match_screen.value_or(false);
  // Tests whether matchScreen is present, not whether it is true. A file with "matchScreen": false
  // and no corner gets TopLeft; a file with neither gets BottomLeft.
  s.overlay_position = f.overlay_position.value_or(f.match_screen ? OverlayPosition::TopLeft
                                                                  : OverlayPosition::BottomLeft);
  // A map of the wrong JSON type counts as absent instead of failing the whole file.
  if (f.viewers && f.viewers->is_object()) {
    for (auto& [host, value] : f.viewers->get_ref<JsonValue::object_t&>()) {
      if (usable_host_key(host) && value.is_object()) s.viewers.emplace(host, std::move(value));
    }
  }
  if (f.h265_stalled_at && f.h265_stalled_at->is_object()) {
    for (const auto& [host, value] : f.h265_stalled_at->get_ref<const JsonValue::object_t&>()) {
      // Whole numbers as written (no fraction or exponent), 1 and above.
      if (!usable_host_key(host) || !value.is_number_unsigned()) continue;
      // Zero is dropped here, so a stored time is at least 1 after reading.
      const auto t = value.get<std::uint64_t>();
      if (t != 0) s.h265_stalled_at.emplace(host, t);
    }
  }
  return s;
}

// `path` with the extension of its file name replaced by `extension`.
std::string with_extension(const std::string& path, std::string_view extension) {
  const auto slash = path.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  std::string out = path;
  const auto dot = out.rfind('.');
  // Only a dot inside the file name starts an extension, not one in a folder name or at the name's
  // start. "/a/client.json" with "json.lock" is cut to "/a/client" and becomes
  // "/a/client.json.lock"; "/a.b/client" is not cut.
  if (dot != std::string::npos && dot > name_at) out.resize(dot);
  out.push_back('.');
  out.append(extension);
  return out;
}

std::string file_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool stall_is_recent(std::uint64_t t, std::uint64_t now_ms) {
  // The first test keeps the unsigned subtraction from wrapping, so a time in the future is not
  // recent. The limit is exclusive: a stall at 1000 is recent at 2592000999 and no longer at
  // 2592001000.
  return t <= now_ms && now_ms - t < settings::kStallMemoryMs;
}

}  // namespace

Result<Settings> Settings::parse(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  auto form = protocol::read_text<FileForm>(text);
  if (!form) return fail(std::move(form).error());
  return from_file_form(std::move(*form));
}

Result<Settings> Settings::read(const std::string& path) {
  auto bytes = read_whole_file(path, kMaxFileBytes);
  if (!bytes) {
    // Only a missing file counts as default settings; other read errors go to the caller.
    if (bytes.error().missing) return Settings{};
    return fail(std::move(bytes).error().error);
  }
  return parse(*bytes);
}

Settings Settings::load_from(const std::string& path) {
  auto s = read(path);
  if (s) return std::move(*s);
  QS_WARN(kSettingsLogTarget, "ignoring unreadable settings {}: {}", path, s.error().to_string());
  return Settings{};
}

std::string Settings::text() const {
  std::string out = "{";
  bool first = true;
  protocol::write_member(out, "matchScreen", match_screen, first);
  protocol::write_member(out, "overlayPosition", overlay_position, first);
  const auto write_map = [&](std::string_view key, const auto& map, auto write_one) {
    // An empty map leaves out its key altogether. The comma below needs no check of its own
    // because the two members above are written first.
    if (map.empty()) return;
    out.push_back(',');
    protocol::write_string(out, key);
    out.append(":{");
    bool first_entry = true;
    for (const auto& [host, value] : map) {
      if (!first_entry) out.push_back(',');
      first_entry = false;
      protocol::write_string(out, host);
      out.push_back(':');
      write_one(out, value);
    }
    out.push_back('}');
  };
  write_map("viewers", viewers, [](std::string& o, const JsonValue& v) { protocol::write_value(o, v); });
  write_map("h265StalledAt", h265_stalled_at, [](std::string& o, std::uint64_t t) { protocol::write_u64(o, t); });
  out.push_back('}');
  return protocol::indent_text(out);
}

Viewer Settings::viewer(std::string_view host) const {
  // A saved entry is used as it stands; the inherited values below reach only hosts without one.
  if (const auto it = viewers.find(std::string(host)); it != viewers.end()) return Viewer::parse(it->second);
  Viewer v = Viewer::parse(JsonValue::object());
  const auto corner = static_cast<unsigned>(overlay_position);
  v.set("matchScreen", match_screen);
  // Bit 0 of the corner's number gives overlayX and bit 1 gives overlayY, so 2 yields 0.0 and 1.0.
  // Renumbering the enum would move the inherited overlay.
  v.set("overlayX", (corner & 1u) != 0 ? 1.0 : 0.0);
  v.set("overlayY", (corner & 2u) != 0 ? 1.0 : 0.0);
  return v;
}

bool Settings::h265_stall(std::string_view host) const { return h265_stall(host, settings::unix_ms()); }

bool Settings::h265_stall(std::string_view host, std::uint64_t now_ms) const {
  const auto t = h265_stalled_at_of(host);
  // No recorded time means no stall.
  return t && stall_is_recent(*t, now_ms);
}

std::optional<std::uint64_t> Settings::h265_stalled_at_of(std::string_view host) const {
  const auto it = h265_stalled_at.find(std::string(host));
  if (it == h265_stalled_at.end()) return std::nullopt;
  return it->second;
}

void Settings::save_viewer(std::string_view host, const Viewer& viewer, std::optional<std::uint64_t> stall_ms) {
  const auto path = settings::default_path();
  // Without a home folder nothing is saved, and nothing is logged either.
  if (!path) return;
  if (auto r = settings::save_viewer_to(*path, host, viewer, stall_ms, settings::unix_ms()); !r) {
    QS_WARN(kSettingsLogTarget, "could not save settings to {}: {}", *path, r.error().to_string());
  }
}

namespace settings {

std::optional<std::string> default_path() {
  const auto home = program::home_folder();
  if (!home) return std::nullopt;
  return join_path(join_path(join_path(*home, "Library/Application Support"), "Quillstone"), "client.json");
}

std::optional<std::string> app_folder() {
  auto path = default_path();
  if (!path) return std::nullopt;
  return parent_folder(*path);
}

std::uint64_t unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A negative count cast to unsigned would become a huge time and make every stored stall look
  // old.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string lock_path(const std::string& path) { return with_extension(path, "json.lock"); }
std::string temporary_path(const std::string& path) { return with_extension(path, "json.tmp"); }

Result<void> save_viewer_to(const std::string& path, std::string_view host, const Viewer& viewer,
                            std::optional<std::uint64_t> stall_ms, std::uint64_t now_ms) {
  // The lock serialises the read-modify-write of every window's save; it is
  // released when `lock` goes, on every path out of here.
  const auto lock = program::UpdateLock::take(parent_folder(path), file_name(lock_path(path)));
  // Without the lock the file is neither read nor written. The lock must come before the load, or
  // two windows could start from the same text and the later write would drop the earlier one's
  // entry.
  if (!lock) return fail(lock.error());

  // Entries that other windows saved meanwhile survive.
  Settings s = Settings::load_from(path);
  // Adds the host or replaces its whole object; fields of the old entry are not merged. load_from
  // gives the defaults for a file it cannot use, and the save then starts from those.
  s.viewers[std::string(host)] = viewer.to_value();

  const JsonValue* match = viewer.find("matchScreen");
  // A missing or non-boolean value counts as false. This and the corner are shared by the whole
  // file, so new hosts inherit from whichever window saved last.
  s.match_screen = match && match->is_boolean() && match->get<bool>();
  s.overlay_position = viewer.overlay_corner();

  if (stall_ms) {
    s.h265_stalled_at[std::string(host)] = *stall_ms;
  } else {
    s.h265_stalled_at.erase(std::string(host));
  }
  // Prunes every host, including the one just set: a stall_ms later than now_ms, or 30 days old,
  // is removed again before the write.
  std::erase_if(s.h265_stalled_at, [&](const auto& entry) { return !stall_is_recent(entry.second, now_ms); });

  return write_private_file_through(path, temporary_path(path), s.text());
}

}  // namespace settings
}  // namespace qs::viewer
