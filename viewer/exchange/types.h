// The values the viewer's exchange trades in: clipboard `Content`, the
// host's offered `RemoteFile`s, `ClipboardChange`, progress rows and
// snapshots, the host's `Limits`; and the small pure helpers both the wire
// work and its tests use: signatures, the capabilities reader, the file-name
// and batch checks, the frame encoder, byte sources.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/process.h"
#include "base/result.h"
#include "protocol/exchange.h"
#include "protocol/json/shape.h"
#include "protocol/json/write.h"

namespace qs::viewer {

// Clipboard content: UTF-8 text or the bytes of one PNG picture.
struct Content {
  enum class Kind { Text, Image };
  Kind kind = Kind::Text;
  std::vector<std::uint8_t> bytes;
  static Content text(std::string_view s) { return {Kind::Text, {s.begin(), s.end()}}; }
  static Content image(std::vector<std::uint8_t> png) { return {Kind::Image, std::move(png)}; }
  std::string_view as_text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
  friend bool operator==(const Content&, const Content&) = default;
};

// What a finished pull delivers.
struct Received {
  enum class Kind { Text, Image, File };
  Kind kind = Kind::Text;
  std::vector<std::uint8_t> bytes;  // Text, Image
  std::string path;                 // File
};

// A file the host offers from its clipboard: {"name","size","dir"}, all
// three required and none repeated, or the array of these three.
struct RemoteFile {
  std::string name;
  std::uint64_t size = 0;
  bool dir = false;
  friend bool operator==(const RemoteFile&, const RemoteFile&) = default;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("RemoteFile", required("name", &RemoteFile::name), required("size", &RemoteFile::size),
                  required("dir", &RemoteFile::dir));
  }
};

// A host clipboard change, passed from the reader to clipboard sync.
struct ClipboardChange {
  std::optional<std::uint64_t> size;
  std::optional<std::string> digest;
  std::uint64_t revision = 0;
  friend bool operator==(const ClipboardChange&, const ClipboardChange&) = default;
};

// Echo suppression for clipboard contents.
struct ClipboardDigests {
  std::optional<std::uint64_t> handled;
  std::optional<std::string> sent;
  std::optional<std::string> received;
};

struct TransferProgress {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t bytes = 0;
  double speed = 0;
  Instant started{};
  std::string_view direction = "send";  // "send" or "receive"
  std::string_view state = "active";    // "active", "done", "error", "cancelled"
  std::optional<std::string> error;
  friend bool operator==(const TransferProgress& a, const TransferProgress& b) {
    return a.id == b.id && a.name == b.name && a.size == b.size && a.bytes == b.bytes && a.speed == b.speed &&
           a.started == b.started && a.direction == b.direction && a.state == b.state && a.error == b.error;
  }
};

struct TransferSnapshot {
  bool available = false;
  bool sync_supported = false;
  std::vector<TransferProgress> transfers;
  std::uint64_t revision = 0;
  std::vector<RemoteFile> files;
  friend bool operator==(const TransferSnapshot&, const TransferSnapshot&) = default;
};

// A sent item's name and size at preflight.
struct BatchEntry {
  std::string name;
  std::uint64_t size = 0;
};

// Bytes read in order from the start: an open file or memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `out.size()` bytes; 0 at the end.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

class FileSource final : public ByteSource {
 public:
  explicit FileSource(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  UniqueFd fd_;
};

namespace exchange {

using protocol::JsonValue;

// The host's limits, all clamped to the defaults protocol 2 announces.
struct Limits {
  std::uint64_t file_limit = protocol::exchange::kLimits.file_bytes;
  std::uint64_t batch_limit = protocol::exchange::kLimits.batch_bytes;
  std::uint64_t batch_files = protocol::exchange::kLimits.batch_files;
  std::uint64_t text_limit = protocol::exchange::kLimits.text_bytes;
  std::uint64_t image_limit = protocol::exchange::kLimits.image_bytes;
  friend bool operator==(const Limits&, const Limits&) = default;
};

struct Capabilities {
  std::uint64_t version = 1;
  Limits limits;
  bool clipboard_events = false;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// The capabilities of a message whose "ready" is true: protocol 2 only for
// the integer 2, each limit taken when 1 ≤ value ≤ its default.
Capabilities read_capabilities(const JsonValue& message);

// The offered files of a host message's text: the first 1,000 elements of
// its "files" array, those that do not read as a `RemoteFile` (a repeated
// key among them) skipped; no array: empty.
std::vector<RemoteFile> read_remote_files(std::string_view message);
// {"name":…,"size":…,"dir":…}, keys in that order.
std::string remote_file_text(const RemoteFile& file);

// Lower-case hexadecimal SHA-256.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// "text:" or "image:" and the SHA-256 of the bytes.
std::string signature(const Content& content);

// A version-4 UUID in its 36-character lower-case form.
std::string new_uuid();

// Compact JSON with keys in ascending byte order.
std::string to_text(const JsonValue& value);

// The progress row's JSON form: "id", "name", "size", "bytes", "speed"
// (with a fraction), "direction", "state", and "error" when there is one.
std::string progress_json(const TransferProgress& row);

// Debug forms for logs: the type's name and its fields in declaration
// order, e.g. `RemoteFile { name: "a.txt", size: 3, dir: false }`.
std::string debug_text(const RemoteFile& file);
std::string debug_text(const TransferProgress& row);
std::string debug_text(const TransferSnapshot& snapshot);

// Speed of a row: bytes per second since `started` from 1,048,576 bytes on.
double speed_of(std::uint64_t bytes, Instant started, Instant now);

namespace v2 {
inline constexpr std::string_view kBadNameText = "This file name is not supported.";
// The name when acceptable (protocol/exchange_names.h), else the error.
Result<std::string> safe_file_name(std::string_view name);
Result<void> validate_batch(const std::vector<BatchEntry>& entries, std::uint64_t file_limit,
                            std::uint64_t batch_limit, std::uint64_t batch_files);
// One `FileFrame`; a payload above 32,768 bytes is refused.
Result<std::vector<std::uint8_t>> encode_frame(std::uint32_t transfer, std::uint32_t frame, std::uint64_t offset,
                                               std::span<const std::uint8_t> payload);
}  // namespace v2

}  // namespace exchange

}  // namespace qs::viewer
