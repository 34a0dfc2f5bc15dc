/*
 * Answers protocol-2 requests, choosing the operation by the request's `op` text. A pull prepares
 * a copied file or the clipboard's content, leaves it in pending_pull and replies with its
 * transfer number; the bytes are not sent here. In the other direction send-start opens an
 * incoming item and counts it in a batch, send-end checks the received bytes and saves them or
 * puts them on the clipboard, and batch-end puts the files marked for pasting on the pasteboard
 * together. TransferState carries this between requests, and both directions draw their numbers
 * from one counter.
 */
#include "host/exchange/exchange_v2.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "host/exchange/pasteboard_jobs.h"
#include "host/input/clipboard_requests.h"
#include "protocol/exchange.h"

namespace qs::host::exchange {

namespace {

using protocol::JsonValue;
using protocol::exchange::member;
using protocol::exchange::string_value;
using protocol::exchange::unsigned_integer;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hyphenated_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Hyphens must stand at exactly these four places, giving groups of 8, 4, 4, 4 and 12 hex
    // digits. Version and variant digits are not looked at.
    if (dash ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

// Opens a copied file for a pull: without blocking (a FIFO or device never
// hangs the open), close-on-exec, and only a regular file.
Result<UniqueFd> open_copied_file(const std::string& path) {
  constexpr std::string_view kGone = "That copied file is no longer available.";
  // c_str() ends at the first NUL for open(), so a path with one inside would open a different,
  // shorter path.
  if (path.find('\0') != std::string::npos) return fail(std::string(kGone));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(Error(std::string(kGone), Error(errno_text(errno))));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error(errno_text(errno)));
  // Checked on the open descriptor rather than on the path, so the answer holds for what will be
  // read even if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) return fail(Error(std::string(kGone), Error("it is not a regular file")));
  // O_NONBLOCK was needed for the open alone; the descriptor is handed on in ordinary blocking
  // mode. Failure to clear it is ignored.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<std::uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error(errno_text(errno)));
  return static_cast<std::uint64_t>(st.st_size);
}

// A pull counts as running from the moment it is pending until its outgoing entry is gone, so
// files and clipboard content share a single slot.
bool pull_running(const TransferState& s) { return !s.outgoing.empty() || s.pending_pull.has_value(); }

constexpr std::string_view kWaitDownload = "Wait for the current download to finish.";

Task<Result<JsonValue>> pull(TransferState& s, const JsonValue& req) {
  if (pull_running(s)) co_return fail(std::string(kWaitDownload));
  const auto index = unsigned_integer(member(req, "index"));
  if (!index) co_return fail("Choose a copied file.");
  std::optional<PasteboardFile> entry;
  {
    // The entry is copied out so that the lock is released before the first co_await, and a later
    // change of the list cannot touch the path in use.
    std::lock_guard lock(s.copied->mu);
    if (*index < s.copied->files.size()) entry = s.copied->files[*index];
  }
  if (!entry) co_return fail("That copied file is no longer available.");
  if (entry->dir) co_return fail("Folders are skipped. Copy the files inside instead.");
  const std::string path = entry->path;
  auto open_job = [&path] { return open_copied_file(path); };
  auto open_task = run_blocking(std::move(open_job));
  auto fd = co_await std::move(open_task);
  if (!fd) co_return fail(std::move(fd).error());
  auto size = file_size(fd->get());
  if (!size) co_return fail(std::move(size).error());
  if (auto limit = transfer_limit_text("file", *size); !limit) co_return fail(std::move(limit).error());
  // The size comes from the open file and is compared with the one recorded in the list: an entry
  // listed at 1,000 bytes that now has 1,200 is refused.
  if (*size != entry->size) co_return fail("The copied file changed. Copy it again.");
  // Taken after the checks, so a refused pull uses up no number.
  auto id = next_transfer_id(s);
  if (!id) co_return fail(std::move(id).error());
  // The open descriptor goes into the state, so what is later read is the file checked here, even
  // if its path is renamed.
  s.pending_pull = PendingPull{std::move(*fd), *size, *id};
  JsonValue r = JsonValue::object();
  r["kind"] = "file";
  r["name"] = entry->name;
  r["size"] = *size;
  r["transfer"] = *id;
  co_return r;
}

Task<Result<JsonValue>> pull_clipboard(TransferState& s, Context& ctx) {
  if (pull_running(s)) co_return fail(std::string(kWaitDownload));
  Clock& clock = *ctx.services.clock;
  auto read_task = input::read_clipboard_image(ctx.input, std::nullopt, std::nullopt, false, clock);
  auto image = co_await std::move(read_task);
  if (!image) co_return fail(std::move(image).error());
  std::string kind;
  std::vector<std::uint8_t> data;
  if (*image) {
    RgbaImage picture = std::move(**image);
    auto encode_task = exchange_v2::encode_image_job(std::move(picture));
    auto png = co_await std::move(encode_task);
    if (!png) co_return fail(std::move(png).error());
    kind = "image";
    data = std::move(*png);
  } else {
    auto text_task = input::read_clipboard_text(ctx.input, std::nullopt, false, false, clock);
    auto text = co_await std::move(text_task);
    if (!text) co_return fail(std::move(text).error());
    kind = "text";
    data.assign(text->begin(), text->end());
  }
  // For a picture the limit applies to the encoded PNG, not to its pixels. Empty text passes and
  // becomes a pull of size 0.
  if (auto limit = transfer_limit_text(kind, data.size()); !limit) co_return fail(std::move(limit).error());
  auto id = next_transfer_id(s);
  if (!id) co_return fail(std::move(id).error());
  // Taken before data is moved: the braces below are evaluated left to right, so a size read there
  // would come after the move.
  const std::uint64_t size = data.size();
  s.pending_pull = PendingPull{std::move(data), size, *id};
  JsonValue r = JsonValue::object();
  r["kind"] = kind;
  r["size"] = size;
  r["transfer"] = *id;
  co_return r;
}

Task<Result<JsonValue>> send_start(TransferState& s, const JsonValue& req, Context& ctx) {
  if (s.incoming) co_return fail("A transfer is already active.");
  const std::string* kind = string_value(member(req, "kind"));
  if (!kind) co_return fail("Choose a transfer type.");
  const auto size = unsigned_integer(member(req, "size"));
  if (!size) co_return fail("This file size is invalid.");
  if (auto limit = transfer_limit_text(*kind, *size); !limit) co_return fail(std::move(limit).error());
  const std::string* batch = string_value(member(req, "batch"));
  if (!batch) co_return fail("Choose a file batch.");
  if (!is_uuid_text(*batch)) co_return fail("This file batch is invalid.");
  // The first file of a batch skips this check, since its own limit, already tested, is lower than
  // the batch's.
  if (s.batch) {
    if (auto fits = file_batch_limit_text(*s.batch, *batch, *size); !fits) co_return fail(std::move(fits).error());
  }
  std::string folder;
  std::string name;
  if (*kind == "file") {
    const std::string* given = string_value(member(req, "name"));
    if (!given) co_return fail("Choose a file name.");
    auto f = downloads_folder(ctx.services.downloads);
    if (!f) co_return fail(std::move(f).error());
    folder = std::move(*f);
    name = *given;
  } else {
    // Clipboard text and pictures also arrive through a file, in a temporary folder and under a
    // fixed name, so each kind takes the same receiving path.
    auto f = clipboard_items_folder(ctx.services.temp_root);
    if (!f) co_return fail(std::move(f).error());
    folder = std::move(*f);
    name = "clipboard";
  }
  const std::uint64_t declared = *size;
  auto begin_job = [&folder, &name, declared] { return begin_incoming_file(folder, name, declared); };
  auto begin_task = run_blocking(std::move(begin_job));
  auto file = co_await std::move(begin_task);
  if (!file) co_return fail(std::move(file).error());
  // Opened and counted only once the file exists, so a failed begin uses up none of the batch's
  // places. The declared size is what counts towards the batch's bytes.
  if (!s.batch) s.batch = FileBatch{*batch, {}, 0, 0};
  s.batch->files += 1;
  s.batch->bytes += declared;
  auto id = next_transfer_id(s);
  if (!id) co_return fail(std::move(id).error());  // the new file goes with `file`
  const JsonValue* paste = member(req, "paste");
  // Only a JSON true asks for pasting; a missing value or one of another type means false, not an
  // error.
  s.incoming = IncomingTransfer{*kind, std::move(*file), 0, *id, 0, paste && paste->is_boolean() && paste->get<bool>()};
  JsonValue r = JsonValue::object();
  r["transfer"] = *id;
  co_return r;
}

Task<Result<JsonValue>> send_end(TransferState& s, const JsonValue& req, Context& ctx) {
  const auto transfer = unsigned_integer(member(req, "transfer"));
  if (!transfer || *transfer > 0xFFFFFFFFull) co_return fail("This file transfer is invalid.");
  if (!s.incoming || s.incoming->transfer != *transfer) co_return fail("There is no file being sent.");
  // A wrong transfer number has left the running item untouched; from here on the item is out of
  // the state and the transfer is over, whatever happens next.
  IncomingTransfer item = std::move(*s.incoming);
  s.incoming.reset();
  const std::string* sha = string_value(member(req, "sha256"));
  if (!sha) co_return fail("The file checksum is missing.");
  // Both the count and the digest must match before anything is saved or put on the clipboard.
  if (item.file.received() != item.file.declared_size() || item.file.digest_hex() != *sha)
    co_return fail("The file checksum did not match. Please send it again.");
  // An empty item has no data to set off the acknowledgement at the end, so it is requested here.
  if (item.file.declared_size() == 0) s.pending_ack = item.transfer;
  Clock& clock = *ctx.services.clock;
  if (item.kind == "file") {
    // Copied now because the file is moved into the finishing job, while the folder is needed
    // afterwards for the paste path.
    const std::string folder = item.file.folder();
    const std::string expected = *sha;
    auto finish_job = [&item, &expected] { return finish_incoming_file(std::move(item.file), expected); };
    auto finish_task = run_blocking(std::move(finish_job));
    auto saved = co_await std::move(finish_task);
    if (!saved) co_return fail(std::move(saved).error());
    if (item.paste) {
      if (!s.batch) co_return fail("There is no file batch.");
      // Uses the name returned by the finishing job, not the one the viewer asked for. The full
      // path is kept for batch-end; the reply carries a short one.
      s.batch->paste_paths.push_back(join_path(folder, *saved));
    }
    JsonValue r = JsonValue::object();
    r["path"] = "Downloads/Quillstone/" + *saved;
    co_return r;
  }
  // Text and pictures are read back into memory whole, which the limits checked at send-start keep
  // bounded.
  auto read_job = [&item] { return item.file.read_all(); };
  auto read_task = run_blocking(std::move(read_job));
  auto bytes = co_await std::move(read_task);
  if (!bytes) co_return fail(std::move(bytes).error());
  if (item.kind == "text") {
    auto text = clipboard_text_from_bytes(std::move(*bytes));
    if (!text) co_return fail(std::move(text).error());
    auto write_task = input::read_clipboard_text(ctx.input, std::move(*text), item.paste, false, clock);
    auto written = co_await std::move(write_task);
    if (!written) co_return fail(std::move(written).error());
    co_return JsonValue::object();
  }
  // Only "image" is left here, since send-start refuses kinds other than file, text and image.
  std::vector<std::uint8_t> encoded(bytes->begin(), bytes->end());
  auto decode_task = exchange_v2::decode_image_job(std::move(encoded));
  auto image = co_await std::move(decode_task);
  if (!image) co_return fail(std::move(image).error());
  // Same form as in protocol 1, digest and encoded size, so a picture gets the same signature
  // whichever protocol brought it.
  input::ClipboardSignature signature{"image:" + *sha, item.file.received()};
  auto write_task = input::read_clipboard_image(ctx.input, std::move(*image), std::move(signature), item.paste, clock);
  auto written = co_await std::move(write_task);
  if (!written) co_return fail(std::move(written).error());
  co_return JsonValue::object();
}

Task<Result<JsonValue>> batch_end(TransferState& s, const JsonValue& req, Context& ctx) {
  if (s.incoming) co_return fail("Wait for the current file to finish.");
  if (!s.batch) co_return fail("There is no file batch.");
  const std::string* batch = string_value(member(req, "batch"));
  if (!batch || *batch != s.batch->id) co_return fail("This file batch is invalid.");
  // Taken out of the state first, so the next send-start can open a new batch even if the
  // pasteboard write fails.
  FileBatch ended = std::move(*s.batch);
  s.batch.reset();
  // Without files marked for pasting, ending the batch merely closes it and the pasteboard is left
  // as it was.
  if (ended.paste_paths.empty()) co_return JsonValue::object();
  platform::Pasteboard* pasteboard = ctx.services.pasteboard.get();
  // The whole list goes in one write. The job refers to `ended`, which stays in this frame until
  // the await returns.
  auto put_job = [pasteboard, &ended] { return put_files_job(pasteboard, ended.paste_paths); };
  auto put_task = run_blocking(std::move(put_job));
  auto put = co_await std::move(put_task);
  if (!put) co_return fail(std::move(put).error());
  co_return JsonValue::object();
}

}  // namespace

// Applies to both directions. Size 0 is allowed for files and text but not for a picture, and an
// unknown kind is refused whatever its size.
Result<void> transfer_limit_text(std::string_view kind, std::uint64_t size) {
  if (kind == "file") {
    if (size > kMaxFileSize) return fail("Files are limited to 4 GB each.");
  } else if (kind == "text") {
    if (size > kMaxClipboardText) return fail("Clipboard text is limited to 4 MB.");
  } else if (kind == "image") {
    if (size == 0 || size > kMaxClipboardImage) return fail("Clipboard images are limited to 64 MB.");
  } else {
    return fail("This transfer type is not supported.");
  }
  return {};
}

Result<void> file_batch_limit_text(const FileBatch& batch, std::string_view batch_text, std::uint64_t size) {
  // Compared as text, so the same UUID written in another accepted form counts as a different
  // batch.
  if (batch.id != batch_text) return fail("Finish the current batch before sending more files.");
  if (batch.files >= kMaxBatchFiles) return fail("Send up to 20 files at a time.");
  // The first test keeps the subtraction from wrapping. With 9 GB counted, a file of 2 GB is
  // refused because 9 > 10 - 2, while one of 1 GB still fits exactly.
  if (size > kMaxBatchBytes || batch.bytes > kMaxBatchBytes - size) return fail("Files are limited to 10 GB per batch.");
  return {};
}

// Refuses at the 32-bit maximum instead of wrapping round, so a number is not handed out twice
// from the same state.
Result<std::uint32_t> next_transfer_id(TransferState& state) {
  if (state.last_transfer == 0xFFFFFFFFu) return fail("Reconnect before sending more files.");
  return ++state.last_transfer;
}

// Looks in all three places because both directions share the numbers. A number that matches
// nothing has no effect, and an open batch stays open.
void cancel_transfer(TransferState& state, std::uint32_t transfer) {
  if (state.incoming && state.incoming->transfer == transfer) state.incoming.reset();
  state.outgoing.erase(transfer);
  if (state.pending_pull && state.pending_pull->transfer == transfer) state.pending_pull.reset();
}

// Accepts four spellings: 32 hex digits, the hyphenated form of 36, that form in braces (38), or
// after "urn:uuid:" (9 + 36 = 45). The prefix must be lowercase, while hex digits may be of either
// case.
bool is_uuid_text(std::string_view t) {
  if (t.size() == 32) {
    for (char c : t)
      if (!is_hex(c)) return false;
    return true;
  }
  if (t.size() == 36) return is_hyphenated_uuid(t);
  if (t.size() == 38) return t.front() == '{' && t.back() == '}' && is_hyphenated_uuid(t.substr(1, 36));
  if (t.size() == 45) return t.substr(0, 9) == "urn:uuid:" && is_hyphenated_uuid(t.substr(9));
  return false;
}

// A moved-from callable may still hold something, so cancel is exchanged with nullptr; halting the
// source later then cannot stop the transfer that has moved on.
OutgoingTransfer::OutgoingTransfer(OutgoingTransfer&& o) noexcept
    : acknowledged(std::move(o.acknowledged)),
      sent(std::move(o.sent)),
      stop(std::move(o.stop)),
      cancel(std::exchange(o.cancel, nullptr)) {}

OutgoingTransfer& OutgoingTransfer::operator=(OutgoingTransfer&& o) noexcept {
  if (this != &o) {
    // The transfer being replaced is stopped first, because its stop flag and cancel callback are
    // overwritten next. The self-assignment test keeps a transfer from halting itself.
    halt();
    acknowledged = std::move(o.acknowledged);
    sent = std::move(o.sent);
    stop = std::move(o.stop);
    cancel = std::exchange(o.cancel, nullptr);
  }
  return *this;
}

// The flag is set before the callback runs, so a sender woken by it already finds the stop
// request. cancel is emptied before the call, so a second halt, even from inside the callback,
// does not call it again.
void OutgoingTransfer::halt() {
  if (stop) stop->store(true);
  if (auto c = std::exchange(cancel, nullptr)) c();
}

namespace exchange_v2 {

Task<Result<protocol::JsonValue>> handle_request(TransferState& state, const protocol::JsonValue& request,
                                                 Context& context) {
  const std::string* op = string_value(member(request, "op"));
  // The op texts differ, so at most one task is made. A missing op, or one that is not text,
  // leaves this empty and is answered as unsupported.
  std::optional<Task<Result<protocol::JsonValue>>> task;
  if (op && *op == "pull") task.emplace(pull(state, request));
  if (op && *op == "pull-clipboard") task.emplace(pull_clipboard(state, context));
  if (op && *op == "send-start") task.emplace(send_start(state, request, context));
  if (op && *op == "send-end") task.emplace(send_end(state, request, context));
  if (op && *op == "batch-end") task.emplace(batch_end(state, request, context));
  if (!task) co_return fail("This transfer request is not supported.");
  co_return co_await std::move(*task);
}

Task<Result<RgbaImage>> decode_image_job(std::vector<std::uint8_t> encoded) {
  auto job = [&encoded] { return decode_clipboard_png(encoded); };
  auto task = run_blocking(std::move(job));
  co_return co_await std::move(task);
}

// Protocol 1 encodes its snapshots through this as well and applies its own, smaller size limit to
// the result.
Task<Result<std::vector<std::uint8_t>>> encode_image_job(RgbaImage image) {
  auto job = [&image] { return encode_clipboard_png(image); };
  auto task = run_blocking(std::move(job));
  co_return co_await std::move(task);
}

}  // namespace exchange_v2
}  // namespace qs::host::exchange
