/*
 * Answers protocol-1 requests: handle_request parses the JSON message into a variant and visits it
 * with Handler, whose overload for that type does the work and returns the reply's result.
 * Uploads, snapshots and files span several requests, so their progress sits in V1State between
 * calls, and a start request has to come before its chunks and its end. Writing files and coding
 * pictures run as blocking jobs, while the clipboard is reached through the input handle. A failed
 * request drops its group's state, so the viewer must start that transfer over.
 */
#include "host/exchange/exchange_v1.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "host/exchange/exchange_v2.h"
#include "host/input/clipboard_requests.h"
#include "protocol/exchange_request.h"
#include "protocol/exchange.h"

namespace qs::host::exchange {

namespace {

using protocol::JsonValue;

constexpr std::string_view kTextTooLong = "Clipboard text exceeds 32 KB. Use a larger clipboard transfer.";
constexpr std::string_view kBusy = "A transfer is already active";

// Both protocols share this busy rule: a protocol-1 upload or file is refused while either
// protocol is receiving, and also between the files of an open protocol-2 batch. Snapshots and
// pulls do not count.
bool transfer_active(const V1State& v1, const TransferState& v2) {
  return v1.file || v1.upload || v2.incoming || v2.batch;
}

JsonValue object() { return JsonValue::object(); }

// One overload per request type. It holds references only, so it must not outlive handle_request,
// which keeps it in its coroutine frame until the chosen overload has finished.
struct Handler {
  V1State& v1;
  TransferState& v2;
  Context& ctx;
  const JsonValue& message;

  Clock& clock() { return *ctx.services.clock; }

  // No text and both flags false make this a plain read. ClipboardWrite passes a text and its
  // paste flag through the same input call, and CopySelection sets the last flag.
  Task<Result<std::string>> read_text() {
    auto task = input::read_clipboard_text(ctx.input, std::nullopt, false, false, clock());
    co_return co_await std::move(task);
  }

  Task<Result<JsonValue>> operator()(const qs::exchange::ClipboardRead&) {
    auto reading = read_text();
    auto text = co_await std::move(reading);
    if (!text) co_return fail(std::move(text).error());
    if (text->size() > kMaxV1Text) co_return fail(std::string(kTextTooLong));
    JsonValue r = object();
    r["text"] = base64_encode(as_bytes(*text));
    co_return r;
  }

  Task<Result<JsonValue>> operator()(const qs::exchange::ClipboardWrite& w) {
    auto bytes = base64_decode(w.text);
    if (!bytes) co_return fail(std::move(bytes).error());
    // The limit is on decoded bytes. 32,768 bytes take 43,692 base64 characters, which with the
    // JSON around them still fit a message of 49,152 bytes.
    if (bytes->size() > kMaxV1Text) co_return fail(std::string(kTextTooLong));
    auto text = clipboard_text_from_bytes(std::string(bytes->begin(), bytes->end()));
    if (!text) co_return fail(std::move(text).error());
    auto task = input::read_clipboard_text(ctx.input, std::move(*text), w.paste, false, clock());
    auto written = co_await std::move(task);
    if (!written) co_return fail(std::move(written).error());
    co_return object();
  }

  Task<Result<JsonValue>> operator()(const qs::exchange::CopySelection&) {
    auto task = input::read_clipboard_text(ctx.input, std::nullopt, false, true, clock());
    // The copied text itself is not returned; the viewer learns just whether the copy worked.
    auto copied = co_await std::move(task);
    if (!copied) co_return fail(std::move(copied).error());
    co_return object();
  }

  Task<Result<JsonValue>> operator()(const qs::exchange::ClipboardImageStart& s) {
    if (transfer_active(v1, v2)) co_return fail(std::string(kBusy));
    auto upload = ImageUpload::create(s.size);
    if (!upload) co_return fail(std::move(upload).error());
    v1.upload = std::move(*upload);
    co_return object();
  }

  Task<Result<JsonValue>> operator()(const qs::exchange::ClipboardImageChunk& c) {
    if (!v1.upload) co_return fail("No active image");
    auto bytes = base64_decode(c.data);
    if (!bytes) co_return fail(std::move(bytes).error());
    if (auto added = v1.upload->append(c.offset, *bytes); !added) co_return fail(std::move(added).error());
    co_return object();
  }

  Task<Result<JsonValue>> operator()(const qs::exchange::ClipboardImageEnd& e) {
    if (!v1.upload) co_return fail("No active image");
    // Moved out and cleared before the first co_await, so the upload is over whether or not the
    // check, the decoding or the clipboard write succeeds.
    ImageUpload upload = std::move(*v1.upload);
    v1.upload.reset();
    const std::uint64_t declared = upload.declared_size();
    // Built from what the viewer declared, but used only after check_image_job has matched both
    // the size and the digest against the real bytes.
    input::ClipboardSignature signature{"image:" + e.sha256, declared};
    auto checking = check_image_job(std::move(upload).take(), declared, e.sha256);
    auto image = co_await std::move(checking);
    if (!image) co_return fail(std::move(image).error());
    auto task = input::read_clipboard_image(ctx.input, std::move(*image), std::move(signature), e.paste, clock());
    auto written = co_await std::move(task);
    if (!written) co_return fail(std::move(written).error());
    co_return object();
  }

  Task<Result<JsonValue>> operator()(const qs::exchange::ClipboardContent&) {
    // Dropped first, so that a failure or a text answer leaves no older picture behind for later
    // reads to return.
    v1.snapshot.reset();
    auto task = input::read_clipboard_image(ctx.input, std::nullopt, std::nullopt, false, clock());
    auto image = co_await std::move(task);
    if (!image) co_return fail(std::move(image).error());
    // A picture is preferred: text is read only when the clipboard gives no picture and no error.
    if (!*image) {
      auto reading = read_text();
      auto text = co_await std::move(reading);
      if (!text) co_return fail(std::move(text).error());
      if (text->size() > kMaxV1Text) co_return fail(std::string(kTextTooLong));
      JsonValue r = object();
      r["mime"] = "text/plain";
      r["text"] = base64_encode(as_bytes(*text));
      co_return r;
    }
    RgbaImage picture = std::move(**image);
    auto encoding = exchange_v2::encode_image_job(std::move(picture));
    auto png = co_await std::move(encoding);
    if (!png) co_return fail(std::move(png).error());
    if (png->size() > kMaxV1Snapshot) co_return fail("Clipboard image exceeds 8 MB. Use a larger clipboard transfer.");
    JsonValue r = object();
    r["mime"] = "image/png";
    // Digest and size describe the encoded PNG, the same bytes that ClipboardImageRead hands out,
    // so the viewer can check what it has put together.
    r["sha256"] = crypto::sha256_hex(*png);
    r["size"] = png->size();
    v1.snapshot = std::move(*png);
    co_return r;
  }

  Task<Result<JsonValue>> operator()(const qs::exchange::ClipboardImageRead& r) {
    if (!v1.snapshot) co_return fail("No clipboard image snapshot");
    const auto& snap = *v1.snapshot;
    // An offset equal to the size is refused as well, so the viewer must stop by the announced
    // size rather than read until a chunk is empty.
    if (r.offset >= snap.size()) co_return fail("Invalid image offset");
    const std::size_t from = static_cast<std::size_t>(r.offset);
    // For a snapshot of 30,000 bytes and offset 24,576, the end is min(30,000, 36,864), so the
    // last chunk holds 5,424 bytes.
    const std::size_t to = std::min(snap.size(), from + kMaxV1Chunk);
    JsonValue out = object();
    out["data"] = base64_encode(std::span(snap.data() + from, to - from));
    co_return out;
  }

  Task<Result<JsonValue>> operator()(const qs::exchange::ClipboardImageRelease&) {
    v1.snapshot.reset();
    co_return object();
  }

  Task<Result<JsonValue>> operator()(const qs::exchange::FileStart& s) {
    if (s.size > kMaxV1File) co_return fail("Files are limited to 25 MB each with this viewer.");
    if (transfer_active(v1, v2)) co_return fail(std::string(kBusy));
    auto folder = received_files_folder(ctx.services.downloads);
    if (!folder) co_return fail("Downloads folder unavailable");
    auto beginning = begin_file_job(*folder, s.name, s.size);
    auto file = co_await std::move(beginning);
    if (!file) co_return fail(std::move(file).error());
    v1.file = std::move(*file);
    co_return object();
  }

  Task<Result<JsonValue>> operator()(const qs::exchange::FileChunk& c) {
    auto bytes = base64_decode(c.data);
    if (!bytes) co_return fail(std::move(bytes).error());
    if (bytes->size() > kMaxV1Chunk) co_return fail("Invalid file chunk");
    if (!v1.file) co_return fail("No active file");
    // The file leaves the state while the job writes and returns only on success. After a failed
    // write v1.file stays empty, and the next chunk is answered with "No active file".
    IncomingFile file = std::move(*v1.file);
    v1.file.reset();
    auto writing = write_chunk_job(std::move(file), c.offset, std::move(*bytes));
    auto written = co_await std::move(writing);
    if (!written) co_return fail(std::move(written).error());
    v1.file = std::move(*written);
    co_return object();
  }

  Task<Result<JsonValue>> operator()(const qs::exchange::FileEnd& e) {
    if (!v1.file) co_return fail("No active file");
    IncomingFile file = std::move(*v1.file);
    v1.file.reset();
    auto finishing = finish_file_job(std::move(file), e.sha256);
    auto saved = co_await std::move(finishing);
    if (!saved) co_return fail(std::move(saved).error());
    JsonValue r = object();
    r["name"] = *saved;
    co_return r;
  }

  Task<Result<JsonValue>> operator()(const qs::exchange::Cancel&) {
    v1.file.reset();
    v1.upload.reset();
    v1.snapshot.reset();
    // Without a readable transfer number the cancel covers everything being received, so protocol
    // 2's incoming item and batch go too. With one, protocol-2 state is left alone here. Pulls are
    // untouched either way.
    if (!protocol::exchange::unsigned_integer(protocol::exchange::member(message, "transfer"))) {
      v2.incoming.reset();
      v2.batch.reset();
    }
    co_return object();
  }
};

enum class Group { None, Image, Snapshot, File };

// The cases are positions in the Request variant. Adding or reordering alternatives without
// changing them would make a failure drop the wrong state. Text requests and Cancel have no group.
Group group_of(const qs::exchange::Request& r) {
  switch (r.index()) {
    case 3: case 4: case 5: return Group::Image;
    case 6: case 7: case 8: return Group::Snapshot;
    case 9: case 10: case 11: return Group::File;
    default: return Group::None;
  }
}

}  // namespace

Task<Result<protocol::JsonValue>> handle_request(const protocol::JsonValue& message, V1State& v1, TransferState& v2,
                                                 Context& context) {
  auto request = qs::exchange::read_request(message);
  if (!request) co_return fail(std::move(request).error());
  Handler handler{v1, v2, context, message};
  // The overload keeps a reference to the request across its suspensions, so request has to stay
  // in this frame until the await is over.
  auto task = std::visit([&](const auto& r) { return handler(r); }, static_cast<const qs::exchange::Request::variant&>(*request));
  auto outcome = co_await std::move(task);
  if (!outcome) {
    // Start requests belong to their group too: a FileStart refused as busy also drops a
    // protocol-1 file that was being received.
    switch (group_of(*request)) {
      case Group::Image: v1.upload.reset(); break;
      case Group::Snapshot: v1.snapshot.reset(); break;
      case Group::File: v1.file.reset(); break;
      case Group::None: break;
    }
  }
  co_return outcome;
}

Task<Result<IncomingFile>> begin_file_job(std::string folder, std::string name, std::uint64_t size) {
  // The job captures the parameters by reference. They live in this coroutine's frame, which stays
  // suspended until the job is done; the jobs below rely on the same.
  auto job = [&] { return begin_incoming_file(folder, name, size); };
  auto task = run_blocking(std::move(job));
  co_return co_await std::move(task);
}

// Takes the file by value and hands it back, so it has one owner while the job writes. When the
// write fails, QS_TRY leaves the job early and the file is destroyed with this coroutine.
Task<Result<IncomingFile>> write_chunk_job(IncomingFile file, std::uint64_t offset, std::vector<std::uint8_t> bytes) {
  auto job = [&]() -> Result<IncomingFile> {
    QS_TRY(write_file_chunk(file, offset, bytes));
    return std::move(file);
  };
  auto task = run_blocking(std::move(job));
  co_return co_await std::move(task);
}

Task<Result<std::string>> finish_file_job(IncomingFile file, std::string expected) {
  auto job = [&] { return finish_incoming_file(std::move(file), expected); };
  auto task = run_blocking(std::move(job));
  co_return co_await std::move(task);
}

Task<Result<RgbaImage>> check_image_job(std::vector<std::uint8_t> bytes, std::uint64_t declared, std::string expected) {
  auto job = [&]() -> Result<RgbaImage> {
    // The size is compared first, so an upload that ended early fails without being hashed. The
    // digest is compared as text and must be spelled as sha256_hex spells it.
    if (bytes.size() != declared || crypto::sha256_hex(bytes) != expected) return fail("Image integrity check failed");
    return decode_clipboard_png(bytes);
  };
  auto task = run_blocking(std::move(job));
  co_return co_await std::move(task);
}

}  // namespace qs::host::exchange
