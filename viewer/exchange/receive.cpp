// Receiving from the host: pulls of offered files and of the clipboard, the
// registration of a pull's transfer, frames appended to memory or to a hidden
// part file, and the finish: digest, mark, sync, a free name reserved and
// the part file renamed onto it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <dirent.h>

#include "base/byte_order.h"
#include "base/files.h"
#include "base/log.h"
#include "base/utf8.h"
#include "protocol/exchange.h"
#include "protocol/exchange_names.h"
#include "protocol/log_text.h"
#include "viewer/exchange/exchange.h"

namespace qs::viewer {

namespace wire = protocol::exchange;
using namespace exchange;

namespace {

constexpr std::string_view kTarget = "quillstone_client::exchange";
constexpr std::string_view kChangedText = "The remote clipboard changed. Choose Receive again.";
constexpr std::string_view kSaveText = "Could not save this file.";
constexpr std::string_view kChecksumText = "The file checksum did not match. Please receive it again.";
// 4 GiB exactly; a file of this size is still accepted.
constexpr std::uint64_t kMaxReceivedFile = 4294967296ull;
constexpr int kMaxNumbered = 10000;
// Part files this long untouched are taken for leftovers of an ended run.
constexpr auto kOrphanAge = std::chrono::minutes(10);

Error os_error(int err) { return Error(errno_text(err)); }

std::string join(const std::string& folder, std::string_view name) {
  return folder + (folder.empty() || folder.back() == '/' ? "" : "/") + std::string(name);
}

// Creates each missing level in turn. For "/home/u/Downloads" the empty piece before the first
// slash is skipped, then "/home", "/home/u" and the full path are tried.
Result<void> create_folder_tree(const std::string& path) {
  std::string at;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    at = path.substr(0, next);
    pos = next + 1;
    if (at.empty()) continue;
    // EEXIST is the normal answer for levels already there, but it is also given when a plain file
    // has that name. The `stat` after the loop tells the two apart for the full path.
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return fail(Error(std::string(kSaveText), os_error(errno)));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(Error(std::string(kSaveText), Error("not a folder")));
  return {};
}

// ".{uuid}.part": a dot, 36 characters of hex digits and hyphens, ".part".
bool is_part_name(std::string_view n) {
  // The length test comes first, so `substr(37)` and the indexing below stay in range. The full
  // name has 42 characters, with ".part" starting at index 37.
  if (n.size() != 1 + 36 + 5 || n.front() != '.' || n.substr(37) != ".part") return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const char c = n[i];
    // With the dot at index 0, the 8-4-4-4-12 groups of a UUID put the hyphens at 9, 14, 19 and
    // 24. The hex digits must be lower case.
    const bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes part files of this user that nobody touched for 10 minutes: what a
// run that ended abruptly left behind. Placeholders with final names stay.
void remove_orphaned_parts(const std::string& folder, WallTime now) {
  // Cleanup is best effort: a folder that cannot be opened or a file that cannot be removed does
  // not stop the receive that called it.
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (!is_part_name(n)) continue;
    struct stat st {};
    const std::string path = join(folder, n);
    // `lstat` looks at the entry itself, so a symbolic link with a matching name is skipped and
    // its target is not consulted.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
    // Writing to a file renews its modification time, so a part file still receiving data stays
    // below the age limit. One last written exactly 10 minutes ago is removed.
    if (now - modified >= kOrphanAge) ::unlink(path.c_str());
  }
  ::closedir(d);
}

// `write` may take only part of the data, so the span is advanced by what was accepted until
// nothing is left. An interrupted call is repeated with the same span.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(std::string(kSaveText), os_error(errno)));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// The descriptor is closed first, then the path is removed. An empty `part_path` means there is
// nothing to remove, which is how `Incoming::finish` keeps a file it has renamed.
PartFile::~PartFile() {
  file.reset();
  if (!part_path.empty()) ::unlink(part_path.c_str());
}

Result<Incoming::Due> Incoming::receive(std::span<const std::uint8_t> message, Instant now) {
  // The first half guards the subtraction in the second, which would wrap for a message shorter
  // than the header.
  if (message.size() < wire::kFrameHeaderSize || message.size() - wire::kFrameHeaderSize > wire::kMaxFramePayload)
    return fail("Invalid file frame");
  const std::size_t p = message.size() - wire::kFrameHeaderSize;
  const std::uint64_t offset = big_endian::get64(message, 8);
  // Offsets stay below 2^53, the range in which a double holds every integer exactly.
  if (offset >= (1ull << 53)) return fail("Invalid file offset");
  // Frames must follow each other without gaps, repeats or empty payloads. With size 100 and
  // offset 90, a payload of 11 is refused because only 10 bytes remain; the `min` keeps that
  // subtraction from wrapping when the offset lies beyond the size.
  if (big_endian::get32(message, 0) != transfer || big_endian::get32(message, 4) != frame || p == 0 ||
      offset != received || p > size - std::min(size, offset))
    return fail("The file frames arrived in the wrong order.");
  auto payload = message.subspan(wire::kFrameHeaderSize);
  if (kind == "file") {
    if (!part || part->file.get() < 0) return fail(std::string(kSaveText));
    // The write comes before the digest and the counters, so a failed write returns with all of
    // them as they were.
    QS_TRY(write_all(part->file.get(), payload));
  } else {
    memory.insert(memory.end(), payload.begin(), payload.end());
  }
  digest.update(payload);
  received += p;
  frame += 1;
  active = now;
  // An acknowledgement falls due once 1 MiB or more is unacknowledged, and at the last byte
  // whatever the amount. For 2.5 MiB in 256 KiB frames that is at 1 MiB, 2 MiB and 2.5 MiB.
  if (received - acked > 1048575 || received == size) {
    acked = received;
    return Due::Ack;
  }
  return Due::None;
}

// Takes the transfer by value, so each failure return destroys it and with it the part file. The
// order for files is mark, sync, close, reserve a name, rename; the final name receives the
// content only in the last step.
Result<Received> Incoming::finish(Incoming incoming, std::string_view sha256, const ExchangeServices& services) {
  // An empty item gets no frames, since `receive` refuses empty payloads. It passes here with both
  // counts at zero if the announced hash is that of empty input.
  if (incoming.received != incoming.size || hex_encode(incoming.digest.digest()) != sha256)
    return fail(std::string(kChecksumText));
  if (incoming.kind != "file") {
    if (incoming.kind == "text") {
      std::string_view t(reinterpret_cast<const char*>(incoming.memory.data()), incoming.memory.size());
      // Checked on the complete text, because a frame boundary may split a multi-byte character.
      if (!is_valid_utf8(t)) return fail(Error("This text is not valid UTF-8.", Error("invalid UTF-8")));
      return Received{Received::Kind::Text, std::move(incoming.memory), {}};
    }
    return Received{Received::Kind::Image, std::move(incoming.memory), {}};
  }
  if (!incoming.part) return fail(std::string(kSaveText));
  PartFile& part = *incoming.part;
  // The download mark: informational, a failure is only logged.
  {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(services.clock->wall_now().time_since_epoch());
    // The second field is the wall time in seconds since the epoch, in hex: 1,700,000,000 is
    // written as 6553f100.
    const std::string value = fmt::format("0081;{:x};Quillstone;{}", secs.count(), new_uuid());
    // The marker works on the descriptor, so it has to run before the file is closed below.
    Result<void> marked = services.marker ? services.marker->mark_downloaded(part.file.get(), value)
                                          : Result<void>(fail("no download marker"));
    if (!marked)
      QS_WARN(kTarget, "received file not marked as downloaded: {}",
              protocol::escape_for_log(marked.error().to_string()));
  }
  for (;;) {
    // Flushes the content before the rename, so a write error that surfaces only now still fails
    // the transfer rather than leaving a bad file under its final name.
    if (::fsync(part.file.get()) == 0) break;
    if (errno != EINTR) return fail(os_error(errno));
  }
  part.file.reset();
  std::string final_path;
  for (int n = 1; n <= kMaxNumbered; ++n) {
    std::string candidate = join(part.folder, wire::numbered_name(part.name, n));
    // O_EXCL makes testing for the name and taking it one step: two receivers cannot both claim
    // it, and an existing file is not overwritten. The empty file created here holds the name
    // until the rename replaces it.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      ::close(fd);
      final_path = std::move(candidate);
      break;
    }
    // Only a taken name moves on to the next number. Other errors, such as a folder without write
    // permission, would recur for each candidate.
    if (errno != EEXIST) return fail(os_error(errno));
  }
  if (final_path.empty()) return fail(std::string(kSaveText));
  if (::rename(part.part_path.c_str(), final_path.c_str()) != 0) {
    // `errno` is saved first because the `unlink` that removes the empty placeholder may change
    // it.
    const int err = errno;
    ::unlink(final_path.c_str());
    return fail(os_error(err));
  }
  part.part_path.clear();  // renamed: nothing left to remove
  return Received{Received::Kind::File, {}, std::move(final_path)};
}

// Turns the host's reply to a pull into an entry in `incoming_`, which frames are matched against
// by transfer id. For a file the part file is opened before the entry exists, and a later refusal
// here drops it again through `PartFile`.
Result<void> Exchange::register_pull(const JsonValue& result, Pull pull) {
  // `pull` noted the generation before sending its request; a different value now means the
  // request was cancelled while its reply was on the way.
  if (generation_.load() != pull.generation) return fail(std::string(kCancelledText));
  auto t = wire::unsigned_integer(wire::member(result, "transfer"));
  auto size = wire::unsigned_integer(wire::member(result, "size"));
  const std::string* kind = wire::string_value(wire::member(result, "kind"));
  // The id must fit the 32-bit transfer field at the start of each frame, and zero is refused.
  if (!t || *t < 1 || *t > 0xFFFFFFFFull || !size || !kind) return fail(std::string(kInvalidFileReplyText));
  const std::string* announced = wire::string_value(wire::member(result, "name"));
  std::string name = announced ? *announced : std::string("Remote clipboard");
  auto incoming = std::make_shared<Incoming>();
  incoming->transfer = static_cast<std::uint32_t>(*t);
  incoming->kind = *kind;
  incoming->size = *size;
  if (pull.expected) {
    const RemoteFile& e = *pull.expected;
    // The reply must match the listed entry in kind, name and size. A difference means the host's
    // offer is no longer the one the user chose from.
    if (*kind != "file" || e.dir || name != e.name || *size != e.size) return fail(std::string(kChangedText));
    if (*size > kMaxReceivedFile) return fail("Files are limited to 4 GB each.");
    auto home = services_.home ? services_.home() : std::nullopt;
    if (!home || home->empty()) return fail("The Downloads folder is unavailable.");
    const std::string folder = join(join(*home, "Downloads"), "Quillstone");
    // The name is checked before anything is created on disk, since it later becomes part of the
    // final path.
    QS_TRY(v2::safe_file_name(name));
    QS_TRY(create_folder_tree(folder));
    remove_orphaned_parts(folder, clock().wall_now());
    PartFile part;
    part.folder = folder;
    part.name = name;
    const std::string part_path = join(folder, "." + new_uuid() + ".part");
    // The part file lies in the target folder itself, so the later rename stays within one folder.
    // Its random name with O_EXCL keeps parallel receives apart.
    const int fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail(os_error(errno));
    part.part_path = part_path;
    part.file = UniqueFd(fd);
    incoming->part.emplace(std::move(part));
  } else {
    // Empty text is allowed, an empty image is not. These bounds also cap how far `memory` can
    // grow, because `receive` accepts nothing beyond the announced size.
    const bool text_ok = *kind == "text" && *size <= 4194304;
    const bool image_ok = *kind == "image" && *size >= 1 && *size <= 67108864;
    if (!text_ok && !image_ok) return fail(std::string(kInvalidFileReplyText));
    // Reserves at most 1 MiB up front, whatever size was announced; the buffer grows further only
    // as bytes arrive.
    incoming->memory.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*size, 1 << 20)));
  }
  incoming->result = std::move(pull.result);
  incoming->active = clock().now();
  const std::uint32_t id = incoming->transfer;
  {
    // An id may be in use in one direction only, so both maps are searched. The two mutexes are
    // taken one after the other and not nested, which leaves no lock order to keep.
    std::lock_guard lock(incoming_mu_);
    if (incoming_.count(id)) return fail(std::string(kInvalidFileReplyText));
  }
  {
    std::lock_guard lock(outgoing_mu_);
    if (outgoing_.count(id)) return fail(std::string(kInvalidFileReplyText));
  }
  {
    std::lock_guard lock(incoming_mu_);
    // The flag is read under the same lock as the insertion, after the slower file work during
    // which the session may have ended.
    if (closed_.load()) return fail(std::string(kSessionEndedText));
    incoming_.emplace(id, std::move(incoming));
  }
  start_progress(id, std::move(name), *size, "receive");
  return {};
}

// Waits twice: first for the reply to the request, then on the channel for the finished item. The
// sending end travels with the request and `register_pull` moves it into the transfer, so the
// outcome arrives there, not in the reply.
Task<Result<Received>> Exchange::pull(std::optional<std::pair<std::uint64_t, RemoteFile>> file) {
  if (version_.load() != 2) co_return fail("Update the remote host to receive files.");
  auto [tx, rx] = channel<ReceivedResult>(1);
  Pull p;
  p.generation = generation_.load();
  p.result = std::make_shared<Sender<ReceivedResult>>(std::move(tx));
  JsonValue request = JsonValue::object();
  if (file) {
    p.expected = file->second;
    request["op"] = "pull";
    request["index"] = file->first;
  } else {
    request["op"] = "pull-clipboard";
  }
  auto requesting = request_with(std::move(request), std::nullopt, std::move(p));
  auto reply = co_await std::move(requesting);
  if (!reply) co_return fail(std::move(reply).error());
  auto receiving = rx.recv();
  auto outcome = co_await std::move(receiving);
  // An empty value means the sending end went away without delivering a result.
  if (!outcome) co_return fail(std::string(kSessionEndedText));
  co_return std::move(*outcome);
}

// Pulls the chosen files one at a time under the operation lock and returns their saved paths. The
// first failure ends the batch: files already saved stay on disk, but their paths are not
// returned.
Task<Result<std::vector<std::string>>> Exchange::receive_files(std::vector<std::uint64_t> indices,
                                                               std::uint64_t revision,
                                                               std::shared_ptr<std::atomic<bool>> cancel) {
  auto locking = lock();
  auto guard = co_await std::move(locking);
  auto [current, files] = remote_files();
  if (current != revision) co_return fail(std::string(kChangedText));
  std::vector<BatchEntry> picked;
  // Indices out of range and folders are left out here and skipped by the same test in the loop
  // below, so the limits are checked on the files that will be pulled.
  for (auto i : indices)
    if (i < files.size() && !files[i].dir) picked.push_back({files[i].name, files[i].size});
  if (picked.size() > 20) co_return fail("Receive up to 20 files at a time.");
  if (auto checked = v2::validate_batch(picked, 4294967296ull, 10737418240ull, 20); !checked)
    co_return fail(std::move(checked).error());
  std::vector<std::string> paths;
  for (auto i : indices) {
    if (i >= files.size() || files[i].dir) continue;
    // Cancellation is looked at between files; this flag does not interrupt a pull that is already
    // running.
    if (cancel && cancel->load()) co_return fail(std::string(kCancelledText));
    // The list may be replaced during the previous pull, and the index sent to the host has
    // meaning only for the revision it was chosen from.
    if (remote_files().first != revision) co_return fail(std::string(kChangedText));
    std::optional<std::pair<std::uint64_t, RemoteFile>> wanted(std::in_place, i, files[i]);
    auto pulling = pull(std::move(wanted));
    auto got = co_await std::move(pulling);
    if (!got) co_return fail(std::move(got).error());
    if (got->kind != Received::Kind::File) co_return fail(std::string(kInvalidFileReplyText));
    paths.push_back(std::move(got->path));
  }
  co_return paths;
}

}  // namespace qs::viewer
