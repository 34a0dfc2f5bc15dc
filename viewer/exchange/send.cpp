// Sending to the host: clipboard writes (protocol 1 in requests, protocol 2
// as a batch of one item), file batches in both protocols, and the one
// protocol-2 item sender with its acknowledgement window, channel backlog
// limit, stall time-out and pacing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/utf8.h"
#include "protocol/exchange.h"
#include "viewer/exchange/exchange.h"

namespace qs::viewer {

namespace wire = protocol::exchange;
using namespace exchange;

namespace {

// Most bytes send_v2 lets run ahead of the last acknowledged count. With nothing acknowledged, a
// frame ending at byte 4194304 may go and one ending a byte later waits.
constexpr std::uint64_t kWindow = 4194304;
// Compared with what the channel still buffers before a frame is read, so the backlog can end up
// one frame above this figure.
constexpr std::uint64_t kBacklog = 1048576;
constexpr auto kWaitStep = std::chrono::milliseconds(10);
// Bytes per second for protocol-2 frames: 31250 bytes are given 10 ms.
constexpr double kSendRate = 3125000.0;
constexpr std::uint64_t kMaxV1File = 26214400;
// A multiple of 3, so a full chunk becomes 16384 base64 characters with no padding.
constexpr std::size_t kV1Chunk = 12288;
constexpr std::string_view kReadText = "Could not read this file.";

// ~a is the room left above a, so b > ~a means the sum would wrap. With a two below the maximum, b
// = 2 still fits and b = 3 gives the maximum. Without this, a very large acknowledgement would
// wrap the window's end round to a small number and block sending.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > ~a ? ~std::uint64_t{0} : a + b; }

JsonValue op(std::string_view name) {
  JsonValue v = JsonValue::object();
  v["op"] = std::string(name);
  return v;
}

// "a/b.txt" gives "b.txt" and a path with no slash comes back whole. A path ending in a slash
// gives an empty name, which preflight refuses.
std::string last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// ---- clipboard writes ----

Task<Result<void>> Exchange::write_with(Content content, bool paste) {
  auto locking = lock();
  auto guard = co_await std::move(locking);
  std::optional<std::string> kept;
  {
    // The new signature is in place before the first request goes out, and the old one is kept for
    // a failed write. digests_mu_ is released before the co_await below; lock() is what stays held
    // across the write.
    std::lock_guard lock(digests_mu_);
    kept = digests_.sent;
    digests_.sent = signature(content);
  }
  auto writing = write_locked(content, paste);
  auto outcome = co_await std::move(writing);
  if (!outcome) {
    std::lock_guard lock(digests_mu_);
    digests_.sent = kept;
  }
  co_return outcome;
}

Task<Result<void>> Exchange::paste(Content content) {
  auto writing = write_with(std::move(content), true);
  co_return co_await std::move(writing);
}

// Runs with lock() already held by write_with. content is a reference into that caller's coroutine
// frame, which stays alive because it awaits this one.
Task<Result<void>> Exchange::write_locked(const Content& content, bool paste) {
  const bool text = content.kind == Content::Kind::Text;
  const std::uint64_t size = content.bytes.size();
  if (version_.load() == 2) {
    const Limits l = limits();
    if (text && size > l.text_limit) co_return fail("Clipboard text is limited to 4 MB.");
    // Empty images are refused, while empty text passes the check above and is sent as an item of
    // size 0.
    if (!text && (size < 1 || size > l.image_limit)) co_return fail("Clipboard images must be PNG and at most 64 MB.");
    const std::string batch = new_uuid();
    MemorySource source(content.bytes);
    // send_v2 wants a stop flag, but a clipboard write has none to offer. It can still be ended by
    // a new generation or by an error recorded in its Outgoing.
    const std::atomic<bool> never{false};
    auto sending = send_v2(text ? "text" : "image", text ? "Clipboard text" : "Clipboard image", size, batch, paste,
                           source, never);
    auto item = co_await std::move(sending);
    // The batch is closed whether or not the item got through. When both fail, the item's error is
    // the one returned, as it came first.
    auto ending = end_batch(batch, item.has_value());
    auto ended = co_await std::move(ending);
    if (!item) co_return fail(std::move(item).error());
    if (!ended) co_return fail(std::move(ended).error());
    co_return Result<void>{};
  }
  if (text) {
    // The limit counts raw bytes, before base64 makes them a third longer: 32768 bytes travel as
    // 43692 characters.
    if (size > 32768) co_return fail("Clipboard text is limited to 32 KB. Send a text file for larger content.");
    JsonValue request = op("clipboard-write");
    request["paste"] = paste;
    request["text"] = base64_encode(content.bytes);
    auto requesting = request_with(std::move(request));
    auto reply = co_await std::move(requesting);
    if (!reply) co_return fail(std::move(reply).error());
    co_return Result<void>{};
  }
  if (size < 1 || size > 8388608) co_return fail("Clipboard images must be PNG and at most 8 MB.");
  // From here on failures are collected in outcome instead of returned at once, so that every one
  // of them reaches the cancel request at the end.
  Result<void> outcome;
  {
    JsonValue start = op("clipboard-image-start");
    start["size"] = size;
    auto requesting = request_with(std::move(start));
    auto reply = co_await std::move(requesting);
    if (!reply) outcome = fail(std::move(reply).error());
  }
  // 30000 bytes go out as 12288, 12288 and 5424 at offsets 0, 12288 and 24576. Waiting for the
  // reply keeps one chunk under way at a time.
  for (std::uint64_t offset = 0; outcome && offset < size; offset += kV1Chunk) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kV1Chunk, size - offset));
    const Instant started = clock().now();
    JsonValue chunk = op("clipboard-image-chunk");
    chunk["offset"] = offset;
    chunk["data"] = base64_encode(std::span<const std::uint8_t>(content.bytes).subspan(offset, n));
    auto requesting = request_with(std::move(chunk));
    auto reply = co_await std::move(requesting);
    if (!reply) {
      outcome = fail(std::move(reply).error());
      break;
    }
    auto pacing = pace(started, n);
    co_await std::move(pacing);
  }
  if (outcome) {
    JsonValue end = op("clipboard-image-end");
    end["sha256"] = sha256_hex(content.bytes);
    end["paste"] = paste;
    auto requesting = request_with(std::move(end));
    auto reply = co_await std::move(requesting);
    if (!reply) outcome = fail(std::move(reply).error());
  }
  // The reply to the cancel is ignored, so the caller sees the error that ended the write.
  if (!outcome) {
    auto cancelling = request_with(op("cancel"));
    (void)co_await std::move(cancelling);
  }
  co_return outcome;
}

// ---- the protocol-2 item sender ----

Task<Result<std::string>> Exchange::send_v2(std::string kind, std::string name, std::uint64_t size,
                                            std::string batch, bool paste, ByteSource& source,
                                            const std::atomic<bool>& stop) {
  // Checked before send-start, while the host has no transfer that would need cancelling.
  if (stop.load(std::memory_order_relaxed)) co_return fail(std::string(kCancelledText));
  // Taken before the first request, so a change of generation during the wait for its reply is
  // noticed by check_stop.
  const std::uint64_t generation = generation_.load();
  auto outgoing = std::make_shared<Outgoing>();
  JsonValue request = op("send-start");
  request["kind"] = kind;
  request["name"] = name;
  request["size"] = size;
  request["batch"] = batch;
  request["paste"] = paste;
  auto requesting = request_with(std::move(request), StartSend{name, outgoing, size});
  auto reply = co_await std::move(requesting);
  if (!reply) co_return fail(std::move(reply).error());
  // The host chooses the transfer number. It must fit the 32-bit field of a frame, so larger
  // values are refused before the cast could cut off their high bits.
  auto t = wire::unsigned_integer(wire::member(*reply, "transfer"));
  if (!t || *t > 0xFFFFFFFFull) co_return fail(std::string(kInvalidTransferReplyText));
  const auto transfer = static_cast<std::uint32_t>(*t);

  // Asked on every turn of the wait loop and once more before send-end. A stop or a new generation
  // takes precedence over an error recorded in outgoing.
  auto check_stop = [&]() -> Result<void> {
    if (stop.load(std::memory_order_relaxed) || generation_.load() != generation)
      return fail(std::string(kCancelledText));
    if (auto e = outgoing->error_text()) return fail(*e);
    return {};
  };
  // A coroutine of its own, so that its many early returns all come back to one place, where the
  // transfer is cancelled and its entry removed. It works on this frame's locals by reference, so
  // it must be awaited before they go.
  auto body = [&]() -> Task<Result<std::string>> {
    crypto::Sha256 digest;
    // Holds one frame and is reused, so a frame must be hashed and encoded before the next read
    // overwrites it.
    std::vector<std::uint8_t> buffer(wire::kMaxFramePayload);
    std::uint64_t offset = 0;
    std::uint32_t frame = 0;
    std::uint64_t seen_ack = outgoing->acked.load();
    Instant stall = clock().now();
    while (offset < size) {
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, buffer.size()));
      // Every wait starts over from the top, so a closed session, a stop, a stall or a fresh
      // acknowledgement is seen after the next short sleep, whichever limit is holding the frame
      // back.
      for (;;) {
        if (!ready_.load() || closed_.load()) co_return fail(std::string(kSessionEndedText));
        QS_CO_TRY(check_stop());
        // An acknowledgement that moves is what restarts the stall clock; sending frames does not.
        if (const auto a = outgoing->acked.load(); a != seen_ack) {
          seen_ack = a;
          stall = clock().now();
        }
        // The cast drops fractions: 59.9 seconds count as 59 and pass, and the time-out falls at
        // 60. Time spent waiting on the channel backlog counts too.
        if (std::chrono::duration_cast<std::chrono::seconds>(clock().now() - stall).count() > 59)
          co_return fail(std::string(kTimedOutText));
        // Tests the end of the next frame, not its start, so a frame that would only partly fit in
        // the window waits whole.
        if (saturating_add(offset, length) > saturating_add(seen_ack, kWindow)) {
          auto sleeping = sleep_for(clock(), kWaitStep);
          co_await std::move(sleeping);
          continue;
        }
        auto asking = channel_->buffered_amount();
        auto buffered = co_await std::move(asking);
        if (!buffered) co_return fail(std::move(buffered).error());
        if (*buffered > kBacklog) {
          auto sleeping = sleep_for(clock(), kWaitStep);
          co_await std::move(sleeping);
          continue;
        }
        break;
      }
      // Taken after the waits, so that time lost to the window or the backlog does not shorten
      // this frame's pacing.
      const Instant frame_start = clock().now();
      // File reads run on the blocking pool, one frame at a time.
      auto reading = [&source, &buffer, length]() -> Result<void> {
        // A read may return less than asked, so it is repeated until the frame is full. Zero bytes
        // before that means the source is shorter than the size announced in send-start.
        std::size_t got = 0;
        while (got < length) {
          auto r = source.read(std::span<std::uint8_t>(buffer).subspan(got, length - got));
          if (!r) return fail(Error(std::string(kReadText), std::move(r).error()));
          if (*r == 0) return fail(Error(std::string(kReadText), Error("the file ended early")));
          got += *r;
        }
        return {};
      };
      // The job borrows source and buffer; awaiting it here keeps both alive and untouched until
      // it is done.
      auto read_job = run_blocking(std::move(reading));
      auto read = co_await std::move(read_job);
      if (!read) co_return fail(std::move(read).error());
      auto chunk = std::span<const std::uint8_t>(buffer).first(length);
      digest.update(chunk);
      // Raised before the frame is handed to the channel, so an acknowledgement that arrives while
      // send_binary is being awaited finds these bytes already counted.
      outgoing->sent.store(offset + length);
      auto encoded = v2::encode_frame(transfer, frame, offset, chunk);
      if (!encoded) co_return fail(std::move(encoded).error());
      auto sending = channel_->send_binary(std::move(*encoded));
      auto sent = co_await std::move(sending);
      if (!sent) co_return fail(std::move(sent).error());
      offset += length;
      frame += 1;
      update(transfer, offset, "active");
      // The time the frame should take at kSendRate; just the unused part is slept. 31250 bytes
      // that took 4 ms to read and send wait another 6 ms.
      const auto target = std::chrono::duration_cast<Duration>(
          std::chrono::duration<double>(static_cast<double>(length) / kSendRate));
      const Duration spent = clock().now() - frame_start;
      if (target > spent) {
        auto sleeping = sleep_for(clock(), target - spent);
        co_await std::move(sleeping);
      }
    }
    // An item of size 0 skips the loop and comes straight here, ending with the digest of no
    // bytes. Frames still unacknowledged do not hold back send-end; its reply settles the
    // transfer.
    QS_CO_TRY(check_stop());
    JsonValue end = op("send-end");
    end["transfer"] = transfer;
    end["sha256"] = hex_encode(digest.digest());
    auto ending = request_with(std::move(end));
    auto ended = co_await std::move(ending);
    if (!ended) co_return fail(std::move(ended).error());
    // An error may have been recorded while the reply was awaited, and it outweighs a successful
    // reply.
    if (auto e = outgoing->error_text()) co_return fail(*e);
    update(transfer, size, "done");
    // The host may have saved the item under another name, so the last part of its path is
    // reported. Without a path the name that was sent stands.
    const std::string* path = wire::string_value(wire::member(*ended, "path"));
    co_return path ? last_component(*path) : name;
  };
  auto running = body();
  Result<std::string> outcome = co_await std::move(running);
  // A cancel that came first is the outcome, not the host's answer to a
  // frame that was already on its way.
  if (auto first = outcome ? std::nullopt : outgoing->error_text()) outcome = fail(*first);
  // Covers failures after the host has handed out a transfer number, a refused send-end among
  // them. The error text goes along with the cancel.
  if (!outcome) {
    auto cancelling = cancel_with(transfer, outcome.error().text());
    co_await std::move(cancelling);
  }
  {
    std::lock_guard lock(outgoing_mu_);
    // The pointer is compared as well as the number, so an entry that now belongs to another
    // transfer under the same number is left in place.
    if (auto it = outgoing_.find(transfer); it != outgoing_.end() && it->second == outgoing) outgoing_.erase(it);
  }
  co_return outcome;
}

// Sends batch-end in either case, but reports its failure just for a batch that succeeded so far;
// otherwise the earlier error is the one that matters.
Task<Result<void>> Exchange::end_batch(std::string batch, bool succeeded) {
  JsonValue request = op("batch-end");
  request["batch"] = batch;
  auto requesting = request_with(std::move(request));
  auto reply = co_await std::move(requesting);
  if (succeeded && !reply) co_return fail(std::move(reply).error());
  co_return Result<void>{};
}

// ---- file batches ----

Result<std::vector<std::string>> Exchange::preflight(const std::vector<std::string>& paths,
                                                     std::vector<BatchEntry>& entries) {
  // Stops at the first path that cannot be sent. Entries are added in the order of paths, and
  // upload_batch relies on that when it uses one index for both. The result is in entries; the
  // returned list is empty.
  for (const auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(Error(std::string(kReadText), Error(errno_text(errno))));
    if (S_ISDIR(st.st_mode)) return fail("Folders are skipped. Copy the files inside instead.");
    if (!S_ISREG(st.st_mode)) return fail("This is not a regular file and cannot be sent.");
    std::string name = last_component(path);
    // The name is later placed in a JSON request, so it has to be valid UTF-8.
    if (name.empty() || !is_valid_utf8(name)) return fail(std::string(v2::kBadNameText));
    entries.push_back({std::move(name), static_cast<std::uint64_t>(st.st_size)});
  }
  return std::vector<std::string>{};
}

namespace {

// Opens a file to send: no blocking on a FIFO, never inherited, and only a
// regular file (what was checked at preflight may have been replaced).
Result<std::pair<UniqueFd, std::uint64_t>> open_regular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(Error(errno_text(errno)));
  // Takes ownership at once, so the early returns below close the descriptor.
  UniqueFd file(fd);
  struct stat st {};
  // Asks about the open descriptor, not the path, so the type and size belong to the very file
  // that will be read.
  if (::fstat(fd, &st) != 0) return fail(Error(errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail("This is not a regular file and cannot be sent.");
  return std::pair<UniqueFd, std::uint64_t>(std::move(file), static_cast<std::uint64_t>(st.st_size));
}

// A protocol-1 file read whole, stopping one byte past the 25 MiB limit.
Result<std::vector<std::uint8_t>> read_capped(const std::string& path) {
  auto opened = open_regular(path);
  if (!opened) return fail(std::move(opened).error());
  std::vector<std::uint8_t> bytes;
  // The reported size is a hint for the allocation and is capped, so a huge file does not reserve
  // its full length.
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(opened->second, kMaxV1File + 1)));
  std::uint8_t buf[65536];
  // Reads up to 26214401 bytes. That one extra byte lets upload_batch_v1 tell a file that is too
  // long from one that fits exactly.
  while (bytes.size() <= kMaxV1File) {
    const std::size_t want = std::min<std::size_t>(sizeof buf, kMaxV1File + 1 - bytes.size());
    const ssize_t n = ::read(opened->first.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error(errno_text(errno)));
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return bytes;
}

}  // namespace

// Checks the whole batch before sending any of it, then takes the path for the host's protocol. A
// null stop means the caller cannot cancel. On success the names come back in the order of paths;
// on failure just the error does, even if earlier files arrived.
Task<Result<std::vector<std::string>>> Exchange::upload_batch(std::vector<std::string> paths,
                                                              std::shared_ptr<std::atomic<bool>> stop, bool paste) {
  if (paths.empty()) co_return std::vector<std::string>{};
  if (paths.size() > 20) co_return fail("Send up to 20 files at a time.");
  // stop is dereferenced further down, so a null one is replaced by a flag that stays false.
  if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<BatchEntry> entries;
  auto checking = [this, &paths, &entries]() { return preflight(paths, entries); };
  auto running = run_blocking(std::move(checking));
  auto checked = co_await std::move(running);
  if (!checked) co_return fail(std::move(checked).error());
  const Limits l = limits();
  if (auto v = v2::validate_batch(entries, l.file_limit, l.batch_limit, l.batch_files); !v)
    co_return fail(std::move(v).error());
  // This branch leaves before lock() is taken, because upload_batch_v1 takes it itself, file by
  // file.
  if (version_.load() != 2) {
    if (paste) co_return fail("Update the remote host to paste copied files.");
    auto sending = upload_batch_v1(std::move(paths), std::move(entries), stop);
    co_return co_await std::move(sending);
  }
  // Held from here through batch-end, so a clipboard write through write_with waits for the whole
  // batch.
  auto locking = lock();
  auto guard = co_await std::move(locking);
  const std::string batch = new_uuid();
  std::vector<std::string> names;
  Result<void> outcome;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Failures in this loop break instead of returning, so that batch-end is still sent for what
    // was begun.
    if (stop->load()) {
      outcome = fail(std::string(kCancelledText));
      break;
    }
    const std::string path = paths[i];
    auto opening = [path]() { return open_regular(path); };
    auto open_job = run_blocking(std::move(opening));
    auto opened = co_await std::move(open_job);
    if (!opened) {
      outcome = fail(std::move(opened).error());
      break;
    }
    // The limits were checked against the preflight size, and send_v2 announces that same size, so
    // a file that has since grown or shrunk is refused here.
    if (opened->second != entries[i].size) {
      outcome = fail("The copied file changed. Copy it again.");
      break;
    }
    FileSource source(std::move(opened->first));
    auto sending = send_v2("file", entries[i].name, entries[i].size, batch, paste, source, *stop);
    auto name = co_await std::move(sending);
    if (!name) {
      outcome = fail(std::move(name).error());
      break;
    }
    names.push_back(std::move(*name));
  }
  auto ending = end_batch(batch, outcome.has_value());
  auto ended = co_await std::move(ending);
  if (!outcome) co_return fail(std::move(outcome).error());
  if (!ended) co_return fail(std::move(ended).error());
  co_return names;
}

Task<Result<std::vector<std::string>>> Exchange::upload_batch_v1(std::vector<std::string> paths,
                                                                 std::vector<BatchEntry> entries,
                                                                 std::shared_ptr<std::atomic<bool>> stop) {
  // Goes over all sizes first, so one oversized file stops the batch before any file is sent.
  for (const auto& e : entries)
    if (e.size > kMaxV1File) co_return fail("Files are limited to 25 MB each.");
  std::vector<std::string> names;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string path = paths[i];
    // The file is read before lock() is taken, so a slow disk does not hold up other senders.
    auto reading = [path]() { return read_capped(path); };
    auto read_job = run_blocking(std::move(reading));
    auto bytes = co_await std::move(read_job);
    if (!bytes) co_return fail(std::move(bytes).error());
    // The file may have grown since preflight, so the bytes actually read are measured again.
    if (bytes->size() > kMaxV1File) co_return fail("Files are limited to 25 MB each.");
    auto locking = lock();
    auto guard = co_await std::move(locking);
    // In this protocol the viewer numbers the transfers itself. The counter is wider than the
    // 32-bit id, so running past 4294967295 is noticed instead of wrapping onto earlier numbers.
    const std::uint64_t next = ++next_id_;
    if (next > 0xFFFFFFFFull) co_return fail("Reconnect before sending more files.");
    const auto id = static_cast<std::uint32_t>(next);
    auto outgoing = std::make_shared<Outgoing>();
    {
      // Entered before the upload starts and erased after it on both outcomes. Meanwhile upload
      // watches the same object for a recorded error.
      std::lock_guard lock(outgoing_mu_);
      outgoing_[id] = outgoing;
    }
    start_progress(id, entries[i].name, bytes->size(), "send");
    auto uploading = upload(id, entries[i].name, *bytes, *stop, outgoing);
    auto saved = co_await std::move(uploading);
    if (saved) {
      update(id, bytes->size(), "done");
    } else {
      auto cancelling = request_with(op("cancel"));
      (void)co_await std::move(cancelling);
      // A cancel is told from other failures by its text alone, so the code that stops an upload
      // has to use kCancelledText exactly.
      const std::string text = saved.error().text();
      update(id, std::nullopt, text == kCancelledText ? "cancelled" : "error", text);
    }
    {
      std::lock_guard lock(outgoing_mu_);
      outgoing_.erase(id);
    }
    if (!saved) co_return fail(std::move(saved).error());
    names.push_back(std::move(*saved));
  }
  co_return names;
}

// Sends one file as start, chunks and end, awaiting each reply before going on. It leaves
// cancelling, the final row state and the outgoing_ entry to upload_batch_v1, which is why it can
// return at any failure.
Task<Result<std::string>> Exchange::upload(std::uint32_t id, std::string name, const std::vector<std::uint8_t>& bytes,
                                           const std::atomic<bool>& stop, std::shared_ptr<Outgoing> outgoing) {
  auto check = [&]() -> Result<void> {
    if (auto e = outgoing->error_text()) return fail(*e);
    if (stop.load(std::memory_order_relaxed)) return fail(std::string(kCancelledText));
    return {};
  };
  QS_CO_TRY(check());
  {
    JsonValue start = op("file-start");
    start["name"] = name;
    start["size"] = static_cast<std::uint64_t>(bytes.size());
    auto requesting = request_with(std::move(start));
    auto reply = co_await std::move(requesting);
    if (!reply) co_return fail(std::move(reply).error());
  }
  // An empty file has no chunks and goes from file-start straight to file-end.
  for (std::size_t offset = 0; offset < bytes.size(); offset += kV1Chunk) {
    QS_CO_TRY(check());
    const std::size_t n = std::min(kV1Chunk, bytes.size() - offset);
    const Instant started = clock().now();
    JsonValue chunk = op("file-chunk");
    chunk["offset"] = static_cast<std::uint64_t>(offset);
    chunk["data"] = base64_encode(std::span<const std::uint8_t>(bytes).subspan(offset, n));
    auto requesting = request_with(std::move(chunk));
    auto reply = co_await std::move(requesting);
    if (!reply) co_return fail(std::move(reply).error());
    // Comes after the reply, so the row counts bytes the host has answered for.
    update(id, offset + n, "active");
    auto pacing = pace(started, n);
    co_await std::move(pacing);
  }
  // Catches a stop or an error that came in during the last chunk's request or pacing, before the
  // file is completed.
  QS_CO_TRY(check());
  JsonValue end = op("file-end");
  end["sha256"] = sha256_hex(bytes);
  auto requesting = request_with(std::move(end));
  auto reply = co_await std::move(requesting);
  if (!reply) co_return fail(std::move(reply).error());
  const std::string* saved = wire::string_value(wire::member(*reply, "name"));
  co_return saved ? *saved : name;
}

}  // namespace qs::viewer
