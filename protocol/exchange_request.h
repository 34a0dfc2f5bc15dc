// The host's reader of exchange-version-1 requests: one JSON object tagged by
// `op`, already parsed into a JSON value by the exchange task. Texts are
// handed on exactly as received, unchecked; offsets and sizes are byte counts.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/result.h"
#include "protocol/json/wire.h"

namespace qs::exchange {

// Kinds without fields ignore every other member.
#define QS_EXCHANGE_UNIT_KIND(Name)                                        \
  struct Name {                                                            \
    friend bool operator==(const Name&, const Name&) = default;            \
    static constexpr auto json_shape() { return protocol::shape::record<Name>(#Name); } \
  }
QS_EXCHANGE_UNIT_KIND(ClipboardRead);
QS_EXCHANGE_UNIT_KIND(CopySelection);
QS_EXCHANGE_UNIT_KIND(ClipboardContent);
QS_EXCHANGE_UNIT_KIND(ClipboardImageRelease);
QS_EXCHANGE_UNIT_KIND(Cancel);
#undef QS_EXCHANGE_UNIT_KIND

struct ClipboardWrite {
  std::string text;
  bool paste = false;
  friend bool operator==(const ClipboardWrite&, const ClipboardWrite&) = default;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("ClipboardWrite", required("text", &ClipboardWrite::text),
                  defaulted("paste", &ClipboardWrite::paste));
  }
};

// The clipboard-image sizes and offsets are machine words: their errors name
// "usize"; those of the file kinds name "u64".
struct ClipboardImageStart {
  std::uint64_t size = 0;
  friend bool operator==(const ClipboardImageStart&, const ClipboardImageStart&) = default;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("ClipboardImageStart", required("size", &ClipboardImageStart::size).expecting("usize"));
  }
};

struct ClipboardImageChunk {
  std::uint64_t offset = 0;
  std::string data;
  friend bool operator==(const ClipboardImageChunk&, const ClipboardImageChunk&) = default;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("ClipboardImageChunk", required("offset", &ClipboardImageChunk::offset).expecting("usize"),
                  required("data", &ClipboardImageChunk::data));
  }
};

struct ClipboardImageEnd {
  std::string sha256;
  bool paste = false;
  friend bool operator==(const ClipboardImageEnd&, const ClipboardImageEnd&) = default;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("ClipboardImageEnd", required("sha256", &ClipboardImageEnd::sha256),
                  defaulted("paste", &ClipboardImageEnd::paste));
  }
};

struct ClipboardImageRead {
  std::uint64_t offset = 0;
  friend bool operator==(const ClipboardImageRead&, const ClipboardImageRead&) = default;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("ClipboardImageRead", required("offset", &ClipboardImageRead::offset).expecting("usize"));
  }
};

struct FileStart {
  std::string name;
  std::uint64_t size = 0;
  friend bool operator==(const FileStart&, const FileStart&) = default;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("FileStart", required("name", &FileStart::name), required("size", &FileStart::size));
  }
};

struct FileChunk {
  std::uint64_t offset = 0;
  std::string data;
  friend bool operator==(const FileChunk&, const FileChunk&) = default;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("FileChunk", required("offset", &FileChunk::offset), required("data", &FileChunk::data));
  }
};

struct FileEnd {
  std::string sha256;
  friend bool operator==(const FileEnd&, const FileEnd&) = default;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("FileEnd", required("sha256", &FileEnd::sha256));
  }
};

// The thirteen kinds in the order of their `op` texts (the order of the
// "unknown variant" list).
struct Request : std::variant<ClipboardRead, ClipboardWrite, CopySelection, ClipboardImageStart, ClipboardImageChunk,
                              ClipboardImageEnd, ClipboardContent, ClipboardImageRead, ClipboardImageRelease,
                              FileStart, FileChunk, FileEnd, Cancel> {
  using variant::variant;
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return tagged<Request>(
        "Request", "op", kind<ClipboardRead>("clipboard-read"), kind<ClipboardWrite>("clipboard-write"),
        kind<CopySelection>("copy-selection"), kind<ClipboardImageStart>("clipboard-image-start"),
        kind<ClipboardImageChunk>("clipboard-image-chunk"), kind<ClipboardImageEnd>("clipboard-image-end"),
        kind<ClipboardContent>("clipboard-content"), kind<ClipboardImageRead>("clipboard-image-read"),
        kind<ClipboardImageRelease>("clipboard-image-release"), kind<FileStart>("file-start"),
        kind<FileChunk>("file-chunk"), kind<FileEnd>("file-end"), kind<Cancel>("cancel"));
  }
};

// Reads one request from the parsed JSON value of a text message. Errors
// carry no position.
Result<Request> read_request(const protocol::JsonValue& value);

}  // namespace qs::exchange
