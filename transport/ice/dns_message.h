// DNS messages (RFC 1035) as multicast DNS (RFC 6762) uses them: our
// one-shot A/AAAA queries and the responses to them.
//
//    0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15
//   +-----------------------------------------------+
//   |                      ID                       |
//   |QR|  Opcode   |AA|TC|RD|RA| Z|AD|CD|   RCODE   |
//   |     QDCOUNT     |    ANCOUNT    |  NSCOUNT .. |   (16 bits each)
//   |     ARCOUNT                                   |
//   +-----------------------------------------------+
//   question:  NAME  TYPE(16)  CLASS(16; top bit: unicast response wanted)
//   record:    NAME  TYPE(16)  CLASS(16; top bit: cache flush)  TTL(32)
//              RDLENGTH(16)  RDATA
//
// A NAME is a run of labels (length byte 1..63, then the bytes) ended by a
// zero byte, or by a compression pointer (two bytes, top bits 11, 14-bit
// offset from the message start) to the rest of the name. The reader is
// strict about bounds: every length is checked against what is left, a
// pointer must point strictly before itself (so pointers cannot loop) and a
// name follows at most 10 pointers and holds at most 255 bytes. Labels are
// returned as text joined with '.', bytes outside printable ASCII and the
// characters '.' and '\' written as \DDD (decimal), so that a name can be
// compared and logged safely.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/error.h"
#include "transport/socket_addr.h"

namespace qs::ice::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kClassIn = 1;
// The top bit of a question's class asks for a unicast answer; of a record's
// class, it tells caches to flush older records (RFC 6762 sections 5.4, 10.2).
inline constexpr std::uint16_t kClassTopBit = 0x8000;
inline constexpr std::uint16_t kFlagResponse = 0x8000;

struct Question {
  std::string name;
  std::uint16_t type = kTypeA;
  std::uint16_t klass = kClassIn;  // with its top bit
  friend bool operator==(const Question&, const Question&) = default;
};

struct Record {
  std::string name;
  std::uint16_t type = kTypeA;
  std::uint16_t klass = kClassIn;  // with its top bit
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
  friend bool operator==(const Message&, const Message&) = default;
};

// Reads a whole message; bytes after the last record are ignored.
error::Result<Message> parse_message(std::span<const std::uint8_t> bytes);

// Writes a message without name compression. Names are taken literally
// (no \DDD escapes); each label must be 1..63 bytes and a name at most 255
// bytes on the wire.
error::Result<std::vector<std::uint8_t>> encode_message(const Message& message);

// The address an A (4 bytes) or AAAA (16 bytes) record of class IN holds;
// nothing for any other record.
std::optional<transport::IpAddr> record_address(const Record& record);

// DNS names compare without regard to ASCII case (RFC 4343).
bool same_name(std::string_view a, std::string_view b);

}  // namespace qs::ice::dns
