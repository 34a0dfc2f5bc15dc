/*
 * Turns the map of device UIDs to restore records into JSON and back, and derives, compares and
 * checks the mute states inside it. Loading reads the text, parses it through the Codec below and
 * then filters the records by their volumes; it reports no error, just fewer records or none.
 * Saving takes the opposite path and does report errors, replacing the file by a rename once the
 * new text is on disk.
 */
#include "host/audio/mute_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/files.h"
#include "protocol/json/wire.h"

namespace qs::protocol {

// The top level of the records file: device UID → record, a repeated UID
// fails the whole read.
template <>
struct Codec<host::audio::Records> {
  template <class S>
  static bool read(S& s, host::audio::Records& out) {
    static constexpr StructNames kNames{"", "Records"};
    return s.read_struct(
        kNames,
        [&](auto& map) {
          for (;;) {
            std::string_view key;
            bool done = false;
            if (!map.next_key(key, done)) return false;
            if (done) return true;
            std::string uid(key);
            if (out.count(uid)) return s.fail(errors::duplicate_field(uid));
            host::audio::Record rec;
            if (!map.value([&](auto& vs) { return Codec<host::audio::Record>::read(vs, rec); })) return false;
            // Entries go straight into `out`, so after a failed read it can still hold the ones
            // before the failure.
            out.emplace(std::move(uid), std::move(rec));
          }
        },
        [&](auto&) { return s.fail("invalid type: sequence, expected a map"); });
  }
  static void write(std::string& out, const host::audio::Records& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [uid, rec] : v) write_member(out, uid, rec, first);
    out.push_back('}');
  }
};

}  // namespace qs::protocol

namespace qs::host::audio {

PreviousState muted_form(const PreviousState& state) {
  if (std::holds_alternative<bool>(state)) return PreviousState(true);
  // A copy, so the caller keeps the original volumes: [[1,0.75],[2,0.5]] gives [[1,0],[2,0]] with
  // the elements unchanged.
  auto list = std::get<1>(state);
  for (auto& [element, volume] : list) volume = 0.0f;
  return PreviousState(std::move(list));
}

bool same_state(const PreviousState& a, const PreviousState& b) {
  return static_cast<const PreviousState::variant&>(a) == static_cast<const PreviousState::variant&>(b);
}

bool valid_volumes(const PreviousState& state) {
  if (std::holds_alternative<bool>(state)) return true;
  const auto& list = std::get<1>(state);
  if (list.empty()) return false;
  for (const auto& [element, v] : list) {
    // NaN makes both range comparisons false, so it is isfinite that rejects it.
    if (!std::isfinite(v) || v < 0.0f || v > 1.0f) return false;
  }
  return true;
}

Result<Records> parse_records(std::string_view text) { return protocol::read_text<Records>(text); }

std::string records_text(const Records& records) { return protocol::to_compact(records); }

Records load_records_file(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) return {};
  auto parsed = parse_records(*text);
  if (!parsed) return {};
  Records out;
  for (auto& [uid, rec] : *parsed) {
    // A bad record is dropped alone: a volume of 1.5 costs its own device's record, while a parse
    // error costs them all.
    if (valid_volumes(rec.before)) out.emplace(uid, std::move(rec));
  }
  return out;
}

Result<void> save_records_file(const std::string& path, const Records& records) {
  if (records.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_text(errno));
    return {};
  }
  const std::string temp = path + ".tmp";
  // The temporary name is fixed: refuse to write through a link or into a
  // file that is not our own plain file.
  auto fd = open_in_place(temp, InPlace::replace_contents, 0600);
  if (!fd) return fail(fd.error());
  // A leftover temporary file keeps its old mode on opening, so the mode is set before any text is
  // written.
  if (::fchmod(fd->get(), 0600) != 0) return fail(errno_text(errno));
  QS_TRY(write_all(fd->get(), records_text(records)));
  // Flushing has to come before the rename; otherwise a crash could leave `path` naming text that
  // never reached the disk.
  while (::fsync(fd->get()) != 0) {
    if (errno != EINTR) return fail(errno_text(errno));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Kept because unlink may overwrite errno.
    const int e = errno;
    ::unlink(temp.c_str());
    return fail(errno_text(e));
  }
  return {};
}

}  // namespace qs::host::audio
