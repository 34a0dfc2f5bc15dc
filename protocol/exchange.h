// The `exchange` data channel's wire, shared by the host and the viewer:
// the binary file frame of protocol 2 and the JSON messages both sides
// write. JSON is compact with members in ascending byte order of their keys.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-------------------------------------------------------------+
//   |                 transfer id (32, big-endian)                |
//   +-------------------------------------------------------------+
//   |                 frame number (32, from 0)                   |
//   +-------------------------------------------------------------+
//   |             offset of the first payload byte (64)           |
//   |                                                             |
//   +-------------------------------------------------------------+
//   |                 payload: 1 to 32,768 bytes                  |
//   +-------------------------------------------------------------+
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/write.h"

namespace qs::protocol::exchange {

inline constexpr std::size_t kFrameHeaderSize = 16;
inline constexpr std::size_t kMaxFramePayload = 32768;

struct FileFrame {
  std::uint32_t transfer = 0;
  std::uint32_t number = 0;
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> payload;
};

// Writes header and payload into `out` (its old content is replaced, its
// memory reused).
void encode_frame(std::vector<std::uint8_t>& out, std::uint32_t transfer, std::uint32_t number, std::uint64_t offset,
                  std::span<const std::uint8_t> payload);
// The frame of a message of at least 16 bytes (the payload's size is the
// caller's to check).
std::optional<FileFrame> decode_frame(std::span<const std::uint8_t> bytes);
// The transfer id of a message of at least 4 bytes.
std::optional<std::uint32_t> frame_transfer(std::span<const std::uint8_t> bytes);

// The limits protocol 2 announces.
struct Limits {
  std::uint64_t batch_files = 20;
  std::uint64_t batch_bytes = 10737418240ull;
  std::uint64_t file_bytes = 4294967296ull;
  std::uint64_t image_bytes = 67108864;
  std::uint64_t text_bytes = 4194304;
};
inline constexpr Limits kLimits{};

// {"batchFiles":20,…,"textLimit":4194304}: the host's first message.
std::string capabilities_text();
// {"event":"ack","offset":…,"transfer":…}
std::string ack_text(std::uint32_t transfer, std::uint64_t offset);
// {"error":…,"op":"cancel","transfer":… or null}
std::string cancel_text(std::string_view error, std::optional<std::uint32_t> transfer);
// {"event":"done","sha256":…,"transfer":…}
std::string done_text(std::uint32_t transfer, std::string_view sha256_hex);
// {"id":…,"ok":true,"result":…}
std::string success_reply(std::uint64_t id, const JsonValue& result);
// {"error":…,"id":…,"ok":false}
std::string failure_reply(std::uint64_t id, std::string_view error);

// Member lookups that read a missing member, or a value that is not an
// object, as null.
const JsonValue* member(const JsonValue& object, std::string_view key);
// A JSON number written as a non-negative integer, up to 2^64 − 1.
std::optional<std::uint64_t> unsigned_integer(const JsonValue* v);
// A string value.
const std::string* string_value(const JsonValue* v);

}  // namespace qs::protocol::exchange
