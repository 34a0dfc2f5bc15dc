// DTLS record headers (RFC 6347 section 4.1), read without decrypting, to
// log datagrams and to drop ones that are not well-formed DTLS before they
// reach the TLS library.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |  content type |     version (major, minor)    |     epoch     |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |     epoch     |        sequence number (48 bits)              |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |     sequence number (cont.)                   |    length     |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |    length     |  fragment (length bytes) ...
//   +-+-+-+-+-+-+-+-+
//
// A datagram holds one or more records back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "transport/error.h"

namespace qs::dtls {

enum class ContentType : std::uint8_t {
  change_cipher_spec = 20,
  alert = 21,
  handshake = 22,
  application_data = 23,
};

inline constexpr std::size_t kRecordHeaderSize = 13;
// The largest fragment a record may carry: 2^14 plaintext bytes plus the
// 2048 bytes of expansion the protocol allows for a protected record.
inline constexpr std::size_t kMaxRecordFragment = (1u << 14) + 2048;

inline constexpr std::uint16_t kDtls10 = 0xfeff;
inline constexpr std::uint16_t kDtls12 = 0xfefd;

struct RecordHeader {
  ContentType content_type = ContentType::handshake;
  std::uint16_t version = kDtls12;
  std::uint16_t epoch = 0;
  std::uint64_t sequence = 0;  // 48 bits
  std::uint16_t length = 0;    // of the fragment that follows
  friend bool operator==(const RecordHeader&, const RecordHeader&) = default;
};

// Reads the record header at the start of `bytes` and checks that its
// fragment fits in `bytes`. Errors: `ErrDtlspacketInvalidLength` (fewer than
// 13 bytes), `ErrInvalidContentType`, `ErrUnsupportedProtocolVersion` (not
// DTLS 1.0 or 1.2), `ErrInvalidPacketLength` (fragment longer than what
// follows or than a record may be).
error::Result<RecordHeader> read_record_header(ByteView bytes);

// Every record header of a datagram, in order; fails when any record is
// malformed or the datagram is empty.
error::Result<std::vector<RecordHeader>> read_records(ByteView datagram);

// RFC 7983 demultiplexing: a first byte in 20..63 marks a DTLS datagram.
constexpr bool looks_like_dtls(ByteView datagram) {
  return !datagram.empty() && datagram[0] >= 20 && datagram[0] <= 63;
}

// "handshake", "alert", ...
const char* content_type_name(ContentType t);
// One line for logs: "handshake v=fefd epoch=0 seq=3 len=120".
std::string describe(const RecordHeader& h);

}  // namespace qs::dtls
