// Reading the host clipboard: inline through "clipboard-content" and
// "clipboard-image-read" (every host understands them), the release request
// after every attempt, and a protocol-2 pull when the host refuses the
// content as too large for a reply.
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/utf8.h"
#include "protocol/exchange.h"
#include "viewer/exchange/exchange.h"

namespace qs::viewer {

namespace wire = protocol::exchange;
using namespace exchange;

namespace {

constexpr std::string_view kInlineTooLargeText = "Clipboard text is too large to read inline.";

// Starts each request object with its "op" member; callers add further members, such as "offset",
// before sending.
JsonValue op(std::string_view name) {
  JsonValue v = JsonValue::object();
  v["op"] = std::string(name);
  return v;
}

// Base64 of a reply member; a missing or non-text value is empty.
Result<std::vector<std::uint8_t>> decoded(const JsonValue& reply, std::string_view key) {
  // A missing member therefore reaches the callers as success with zero bytes. The image loop
  // refuses an empty chunk itself, while a text reply without "text" becomes empty clipboard text.
  const std::string* text = wire::string_value(wire::member(reply, key));
  if (!text) return std::vector<std::uint8_t>{};
  return base64_decode(*text);
}

}  // namespace

// Yields an item, an empty optional, or an error. The empty optional needs `changed`: it means the
// content is already known or its type is not handled. Without `changed` an unhandled type is an
// error. The caller must send the release request afterwards, whichever way this ends.
Task<Result<std::optional<Content>>> Exchange::read_inline(bool changed) {
  auto asking = request_with(op("clipboard-content"));
  auto reply = co_await std::move(asking);
  if (!reply) co_return fail(std::move(reply).error());
  const std::string* mime = wire::string_value(wire::member(*reply, "mime"));
  if (mime && *mime == "text/plain") {
    // Text above the 4 MiB clipboard limit is refused before it is decoded;
    // a text of the bound's length without its padding decodes to a few
    // bytes more, refused the same way.
    const std::string* text = wire::string_value(wire::member(*reply, "text"));
    if (text && text->size() > kMaxInlineTextBase64) co_return fail(std::string(kInlineTooLargeText));
    auto bytes = decoded(*reply, "text");
    if (!bytes) co_return fail(std::move(bytes).error());
    // The encoded bound is 5,592,408 characters. Without padding that many decode to 4,194,306
    // bytes, two over the limit, so the decoded size has to be tested as well.
    if (bytes->size() > kMaxInlineText) co_return fail(std::string(kInlineTooLargeText));
    Content content{Content::Kind::Text, std::move(*bytes)};
    if (known_content(changed, signature(content))) co_return std::optional<Content>();
    if (!is_valid_utf8(content.as_text()))
      co_return fail(Error("clipboard text is not UTF-8", Error("invalid UTF-8 sequence")));
    co_return std::optional<Content>(std::move(content));
  }
  if (mime && *mime == "image/png") {
    auto size = wire::unsigned_integer(wire::member(*reply, "size"));
    if (!size) co_return fail("image size");
    const std::string* sha = wire::string_value(wire::member(*reply, "sha256"));
    if (!sha) co_return fail("image hash");
    // The announced hash is enough to recognise an image, so a known one ends here before any
    // chunk is requested.
    if (known_content(changed, "image:" + *sha)) co_return std::optional<Content>();
    // The range is checked before `reserve`, so the announced size cannot ask for more than 64 MiB
    // of memory.
    if (*size == 0 || *size > 67108864) co_return fail("invalid clipboard image size");
    std::vector<std::uint8_t> image;
    image.reserve(static_cast<std::size_t>(*size));
    // The next offset is simply the number of bytes held so far. For a size of 20,000, a full
    // first chunk of 12,288 bytes makes the second request start at 12,288 and leaves 7,712 to
    // come.
    while (image.size() < *size) {
      const Instant started = clock().now();
      JsonValue chunk_request = op("clipboard-image-read");
      chunk_request["offset"] = static_cast<std::uint64_t>(image.size());
      auto reading = request_with(std::move(chunk_request));
      auto chunk_reply = co_await std::move(reading);
      if (!chunk_reply) co_return fail(std::move(chunk_reply).error());
      auto chunk = decoded(*chunk_reply, "data");
      if (!chunk) co_return fail(std::move(chunk).error());
      // An empty chunk would leave the offset unchanged and repeat the same request forever. A
      // chunk larger than the remainder would take the image past its announced size.
      if (chunk->empty() || chunk->size() > 12288 || chunk->size() > *size - image.size())
        co_return fail("invalid image chunk");
      image.insert(image.end(), chunk->begin(), chunk->end());
      // `started` was taken before the request, so the round trip falls inside the paced interval.
      // At 524,288 bytes per second a full chunk accounts for about 23 ms.
      auto pacing = pace(started, chunk->size());
      co_await std::move(pacing);
    }
    // Chunks are checked only for length as they arrive; this hash over the joined bytes is the
    // one test of their content.
    if (sha256_hex(image) != *sha) co_return fail("clipboard image integrity check failed");
    co_return std::optional<Content>(Content::image(std::move(image)));
  }
  if (changed) co_return std::optional<Content>();
  co_return fail(mime ? fmt::format("unsupported clipboard type Some(\"{}\")", *mime)
                      : std::string("unsupported clipboard type None"));
}

Task<Result<std::optional<Content>>> Exchange::read_locked(bool changed) {
  auto reading = read_inline(changed);
  Result<std::optional<Content>> outcome = co_await std::move(reading);
  {
    // Sent after success and failure alike, and before any pull. Its reply is dropped so that a
    // failed release cannot replace the outcome of the read.
    auto releasing = request_with(op("clipboard-image-release"));
    (void)co_await std::move(releasing);
  }
  // Only an error that `large_clipboard` accepts leads to a pull, whose result then replaces that
  // error. Other failures are returned as they are.
  if (!outcome && large_clipboard(outcome.error())) {
    auto pulling = pull(std::nullopt);
    auto pulled = co_await std::move(pulling);
    if (!pulled) {
      outcome = fail(std::move(pulled).error());
    } else if (pulled->kind == Received::Kind::File) {
      outcome = fail(std::string(kInvalidFileReplyText));
    } else {
      Content content{pulled->kind == Received::Kind::Text ? Content::Kind::Text : Content::Kind::Image,
                      std::move(pulled->bytes)};
      if (known_content(changed, signature(content)))
        outcome = std::optional<Content>();
      else
        outcome = std::optional<Content>(std::move(content));
    }
  }
  // Only delivered content is recorded; a failure or an empty optional leaves the earlier
  // signature in place. `known_content` relies on it to recognise the same content next time.
  if (outcome && *outcome) {
    std::lock_guard lock(digests_mu_);
    digests_.received = signature(**outcome);
  }
  co_return outcome;
}

Task<Result<std::optional<Content>>> Exchange::read_changed(ClipboardChange change) {
  // A cheap first test that avoids queueing for the operation lock, which may be held for a whole
  // file batch.
  if (change.digest && known_content(true, *change.digest)) co_return std::optional<Content>();
  auto locking = lock();
  auto guard = co_await std::move(locking);
  {
    // Tested again because another operation may have sent or received this very content while
    // this one waited for the lock. The mutex is released at the end of the block, before the next
    // `co_await`.
    std::lock_guard lock(digests_mu_);
    const bool known = change.digest && ((digests_.sent && *digests_.sent == *change.digest) ||
                                         (digests_.received && *digests_.received == *change.digest));
    if (digests_.handled == change.revision || known) co_return std::optional<Content>();
    // Set before the read, so a failed read is not repeated for the same revision: a second notice
    // with revision 7 stops at the test above.
    digests_.handled = change.revision;
  }
  auto reading = read_locked(true);
  co_return co_await std::move(reading);
}

Task<Result<Content>> Exchange::read_clipboard() {
  auto locking = lock();
  auto guard = co_await std::move(locking);
  // With `changed` false the known-content tests are off, so an explicit read returns the content
  // even if it was just sent or received.
  auto reading = read_locked(false);
  auto outcome = co_await std::move(reading);
  if (!outcome) co_return fail(std::move(outcome).error());
  if (!*outcome) co_return fail("The host clipboard is empty.");  // not reached without `changed`
  co_return std::move(**outcome);
}

Task<Result<void>> Exchange::copy_selection() {
  auto locking = lock();
  auto guard = co_await std::move(locking);
  auto asking = request_with(op("copy-selection"));
  auto reply = co_await std::move(asking);
  if (!reply) co_return fail(std::move(reply).error());
  co_return Result<void>{};
}

}  // namespace qs::viewer
