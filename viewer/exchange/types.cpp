/*
 * Supplies the data side of the exchange: byte sources to send from, readers for what the host
 * announces, text forms of the results, and the checks and framing of protocol 2. Host messages
 * are read leniently, so a bad limit falls back to its default and a bad file entry is dropped,
 * while names and sizes about to be sent are checked strictly and refused with an error. For a
 * file batch, validate_batch runs before any transfer; the sender then pulls bytes through a
 * source's read and wraps them with encode_frame. Apart from the read positions of the sources,
 * nothing here keeps state between calls.
 */
#include "viewer/exchange/types.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "base/crypto.h"
#include "base/encoding.h"
#include "protocol/exchange.h"
#include "protocol/exchange_names.h"
#include "protocol/json/wire.h"

namespace qs::viewer {

namespace wire = protocol::exchange;

// at_ never passes the end, so the subtraction cannot wrap. Ten bytes read through an 8-byte span
// give 8, then 2, then 0, and 0 marks the end.
Result<std::size_t> MemorySource::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), bytes_.size() - at_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
  at_ += n;
  return n;
}

// May return fewer bytes than asked, and 0 at the end of the file; send_v2 loops to fill a frame.
// A read interrupted by a signal is tried again instead of being reported.
Result<std::size_t> FileSource::read(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(Error(errno_text(errno)));
  }
}

namespace exchange {

namespace {

// An unusable value gives the default, not the nearest bound: 0, a missing key and a number above
// the default all return fallback. A host can therefore lower a limit but not raise it.
std::uint64_t clamped(const JsonValue& message, std::string_view key, std::uint64_t fallback) {
  auto v = wire::unsigned_integer(wire::member(message, key));
  return v && *v >= 1 && *v <= fallback ? *v : fallback;
}

}  // namespace

Capabilities read_capabilities(const JsonValue& message) {
  Capabilities c;
  const Limits d;
  auto version = wire::member(message, "exchange");
  // Anything but an integer 2 means protocol 1, including a missing key, a string and a higher
  // number such as 3.
  c.version = version && (version->is_number_unsigned() || version->is_number_integer()) &&
                      wire::unsigned_integer(version) == 2u
                  ? 2
                  : 1;
  c.limits.file_limit = clamped(message, "fileLimit", d.file_limit);
  c.limits.batch_limit = clamped(message, "batchLimit", d.batch_limit);
  c.limits.batch_files = clamped(message, "batchFiles", d.batch_files);
  c.limits.text_limit = clamped(message, "textLimit", d.text_limit);
  c.limits.image_limit = clamped(message, "imageLimit", d.image_limit);
  // Must be a real boolean; a missing key or another type counts as false.
  auto events = wire::member(message, "clipboardEvents");
  c.clipboard_events = events && events->is_boolean() && events->get<bool>();
  return c;
}

std::vector<RemoteFile> read_remote_files(std::string_view message) {
  // Read from a buffered copy of the text, which keeps repeated keys (an
  // in-memory value would keep only one of them).
  protocol::ReadContext ctx;
  protocol::TextSource text(message, ctx);
  protocol::TreeSource root;
  std::vector<RemoteFile> out;
  // Text that cannot be parsed gives an empty list, as does a message without a "files" array, so
  // callers cannot tell these from an empty folder.
  if (!text.buffer(root)) return out;
  const protocol::Tree& tree = ctx.tree;
  const auto& top = tree.node(root.node());
  if (top.kind != protocol::Tree::Kind::Object) return out;
  std::size_t files = protocol::Tree::npos;
  // Keys and values alternate in the tree: the key is at i, its value at i + 1, and next(i + 1)
  // steps over the whole value to the following key.
  for (std::size_t i = root.node() + 1; i < top.end; i = tree.next(i + 1))
    if (tree.text(tree.node(i)) == "files") files = i + 1;  // the last one, as the message's parse keeps
  if (files == protocol::Tree::npos || tree.node(files).kind != protocol::Tree::Kind::Array) return out;
  // Counts the elements looked at, not those kept, so bad entries use up the limit of 1000 as
  // well.
  std::size_t looked = 0;
  for (std::size_t e = files + 1; e < tree.node(files).end && looked < 1000; e = tree.next(e), ++looked) {
    protocol::TreeSource element(ctx, e);
    RemoteFile file;
    // A bad element is left out and the rest still load. The error has to be cleared because ctx
    // is shared and would carry it into the next element.
    if (protocol::Codec<RemoteFile>::read(element, file))
      out.push_back(std::move(file));
    else
      ctx.err = {};
  }
  return out;
}

std::string remote_file_text(const RemoteFile& file) { return protocol::to_compact(file); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return crypto::sha256_hex(bytes); }

// The prefix keeps text and an image apart even when their bytes are the same.
std::string signature(const Content& content) {
  return (content.kind == Content::Kind::Text ? "text:" : "image:") + sha256_hex(content.bytes);
}

std::string new_uuid() {
  std::array<std::uint8_t, 16> b{};
  fill_random_or_abort(b);
  // Sets the fixed bits of a random (version 4) UUID: the high half of byte 6 becomes 4, and the
  // top two bits of byte 8 become 10. So 0xAB turns into 0x4B in the first and 0xFF into 0xBF in
  // the second.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string h = hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string to_text(const JsonValue& value) { return protocol::print_value(value); }

double speed_of(std::uint64_t bytes, Instant started, Instant now) {
  // Below 1 MiB the speed is given as 0. After that it is the average since the start: 2097152
  // bytes in 2 seconds give 1048576. The tiny lower bound on the time prevents a division by zero.
  if (bytes < 1048576) return 0;
  const double secs = std::chrono::duration<double>(now - started).count();
  return static_cast<double>(bytes) / std::max(secs, std::numeric_limits<double>::epsilon());
}

namespace {

// A number with a fraction: whole values keep ".0".
std::string float_text(double v) {
  std::string text = protocol::print_value(protocol::f64_value(v));
  // "3" becomes "3.0", while "2.5" and "1e30" already show that they are not integers and stay as
  // they are.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

std::string json_quoted(std::string_view text) { return protocol::print_value(JsonValue(std::string(text))); }

template <class T, class F>
std::string list_text(const std::vector<T>& items, F&& each) {
  std::string out = "[";
  // The separator goes before every item but the first, so an empty list gives "[]".
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + each(items[i]);
  return out + "]";
}

}  // namespace

std::string debug_text(const RemoteFile& file) {
  // Doubled braces are how fmt writes a single literal one.
  return fmt::format("RemoteFile {{ name: {}, size: {}, dir: {} }}", json_quoted(file.name), file.size, file.dir);
}

std::string debug_text(const TransferProgress& row) {
  return fmt::format(
      "TransferProgress {{ id: {}, name: {}, size: {}, bytes: {}, speed: {}, started: {}ns, direction: {}, state: {}, "
      "error: {} }}",
      row.id, json_quoted(row.name), row.size, row.bytes, float_text(row.speed),
      std::chrono::duration_cast<std::chrono::nanoseconds>(row.started.time_since_epoch()).count(),
      json_quoted(row.direction), json_quoted(row.state),
      row.error ? "Some(" + json_quoted(*row.error) + ")" : std::string("None"));
}

std::string debug_text(const TransferSnapshot& snapshot) {
  auto row = [](const TransferProgress& r) { return debug_text(r); };
  auto file = [](const RemoteFile& f) { return debug_text(f); };
  return fmt::format("TransferSnapshot {{ available: {}, sync_supported: {}, transfers: {}, revision: {}, files: {} }}",
                     snapshot.available, snapshot.sync_supported, list_text(snapshot.transfers, row),
                     snapshot.revision, list_text(snapshot.files, file));
}

// The error key is left out when there is no error, and the start time is not written at all.
std::string progress_json(const TransferProgress& row) {
  // Written by hand: the keys keep the row's field order, not byte order.
  std::string out = "{\"id\":" + std::to_string(row.id) + ",\"name\":" + json_quoted(row.name) +
                    ",\"size\":" + std::to_string(row.size) + ",\"bytes\":" + std::to_string(row.bytes) +
                    ",\"speed\":";
  out += float_text(row.speed);
  out += ",\"direction\":" + protocol::print_value(JsonValue(std::string(row.direction)));
  out += ",\"state\":" + protocol::print_value(JsonValue(std::string(row.state)));
  if (row.error) out += ",\"error\":" + protocol::print_value(JsonValue(*row.error));
  out += "}";
  return out;
}

namespace v2 {

// Refuses or returns the name unchanged; it does not repair one.
Result<std::string> safe_file_name(std::string_view name) {
  if (!wire::is_acceptable_name(name)) return fail(std::string(kBadNameText));
  return std::string(name);
}

// Looks at names, then the number of files, then each size, then the total, and reports the first
// failure. The limits passed in can tighten the fixed ceilings here but not loosen them.
Result<void> validate_batch(const std::vector<BatchEntry>& entries, std::uint64_t file_limit,
                            std::uint64_t batch_limit, std::uint64_t batch_files) {
  for (const auto& e : entries) QS_TRY(safe_file_name(e.name));
  const std::uint64_t most = std::min<std::uint64_t>(batch_files, 20);
  if (entries.size() > most) return fail(fmt::format("Send up to {} files at a time.", most));
  const std::uint64_t per_file = std::min<std::uint64_t>(file_limit, 4294967296ull);
  for (const auto& e : entries)
    if (e.size > per_file) return fail("Files are limited to 4 GB each.");
  const std::uint64_t per_batch = std::min<std::uint64_t>(batch_limit, 10737418240ull);
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    // Compares with the room left instead of adding first, so the sum cannot overflow. With a
    // limit of 10 and a total of 7, a file of 4 is refused because 4 > 3. The inner min keeps the
    // subtraction from going below zero.
    if (e.size > per_batch - std::min(total, per_batch)) return fail("Files are limited to 10 GB per batch.");
    total += e.size;
  }
  return {};
}

Result<std::vector<std::uint8_t>> encode_frame(std::uint32_t transfer, std::uint32_t frame, std::uint64_t offset,
                                               std::span<const std::uint8_t> payload) {
  // send_v2 sizes its buffer by the same constant, so the frames it cuts pass this check.
  if (payload.size() > wire::kMaxFramePayload) return fail("Invalid file frame");
  std::vector<std::uint8_t> out;
  wire::encode_frame(out, transfer, frame, offset, payload);
  return out;
}

}  // namespace v2
}  // namespace exchange
}  // namespace qs::viewer
