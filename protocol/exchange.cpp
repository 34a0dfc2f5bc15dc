/*
 * Packs and unpacks the binary file frame, builds the JSON messages as text and reads values out
 * of received JSON. Nothing here keeps state between calls. encode_frame and decode_frame mirror
 * each other, so a change to one's field order or widths must be made in the other and in
 * frame_transfer. The JSON readers pass null along: what member returns can go straight into
 * unsigned_integer or string_value without a check in between.
 */
#include "protocol/exchange.h"

#include "base/byte_order.h"

namespace qs::protocol::exchange {

void encode_frame(std::vector<std::uint8_t>& out, std::uint32_t transfer, std::uint32_t number, std::uint64_t offset,
                  std::span<const std::uint8_t> payload) {
  // `payload` must not view `out` itself: clearing and reserving would invalidate it before the
  // insert.
  out.clear();
  out.reserve(kFrameHeaderSize + payload.size());
  big_endian::put32(out, transfer);
  big_endian::put32(out, number);
  big_endian::put64(out, offset);
  out.insert(out.end(), payload.begin(), payload.end());
}

std::optional<FileFrame> decode_frame(std::span<const std::uint8_t> bytes) {
  // Exactly 16 bytes pass and give an empty payload. The payload is a view into `bytes`, so the
  // frame must not outlive them.
  if (bytes.size() < kFrameHeaderSize) return std::nullopt;
  return FileFrame{big_endian::get32(bytes, 0), big_endian::get32(bytes, 4), big_endian::get64(bytes, 8),
                   bytes.subspan(kFrameHeaderSize)};
}

// A message of 4 to 15 bytes still yields its id here, though decode_frame refuses it.
std::optional<std::uint32_t> frame_transfer(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  return big_endian::get32(bytes, 0);
}

std::string capabilities_text() {
  // This and the builders below set members in ascending key order; a new member belongs at its
  // sorted place.
  JsonValue v = JsonValue::object();
  v["batchFiles"] = kLimits.batch_files;
  v["batchLimit"] = kLimits.batch_bytes;
  v["clipboardEvents"] = true;
  v["clipboardImages"] = true;
  v["exchange"] = 2;
  v["fileLimit"] = kLimits.file_bytes;
  v["imageLimit"] = kLimits.image_bytes;
  v["ready"] = true;
  v["textLimit"] = kLimits.text_bytes;
  return print_value(v);
}

std::string ack_text(std::uint32_t transfer, std::uint64_t offset) {
  JsonValue v = JsonValue::object();
  v["event"] = "ack";
  v["offset"] = offset;
  v["transfer"] = transfer;
  return print_value(v);
}

std::string cancel_text(std::string_view error, std::optional<std::uint32_t> transfer) {
  JsonValue v = JsonValue::object();
  v["error"] = std::string(error);
  v["op"] = "cancel";
  v["transfer"] = transfer ? JsonValue(*transfer) : JsonValue(nullptr);
  return print_value(v);
}

std::string done_text(std::uint32_t transfer, std::string_view sha256_hex) {
  JsonValue v = JsonValue::object();
  v["event"] = "done";
  v["sha256"] = std::string(sha256_hex);
  v["transfer"] = transfer;
  return print_value(v);
}

std::string success_reply(std::uint64_t id, const JsonValue& result) {
  JsonValue v = JsonValue::object();
  v["id"] = id;
  v["ok"] = true;
  v["result"] = result;
  return print_value(v);
}

std::string failure_reply(std::uint64_t id, std::string_view error) {
  JsonValue v = JsonValue::object();
  v["error"] = std::string(error);
  v["id"] = id;
  v["ok"] = false;
  return print_value(v);
}

const JsonValue* member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // The pointer leads into `object` and lasts only as long as that member does.
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> unsigned_integer(const JsonValue* v) {
  if (!v) return std::nullopt;
  // Unsigned values are taken first because those above 2^63 − 1 do not fit the signed read below.
  // A signed 7 gives 7; −1 and the floating-point 7.0 give none.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

const std::string* string_value(const JsonValue* v) { return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

}  // namespace qs::protocol::exchange
