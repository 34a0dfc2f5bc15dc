/*
 * Parses the plaintext record headers of a datagram by walking from one record to the next, using
 * each header's length to find where the following one starts. Nothing is decrypted and no state
 * is kept, so one malformed record rejects the whole datagram.
 */
#include "transport/dtls/record.h"

#include <fmt/core.h>

#include "base/byte_order.h"

namespace qs::dtls {

error::Result<RecordHeader> read_record_header(ByteView bytes) {
  if (bytes.size() < kRecordHeaderSize) return qs::unexpected(error::Error::ErrDtlspacketInvalidLength());
  RecordHeader h;
  const std::uint8_t type = bytes[0];
  // Checked before the cast, so content_type only ever holds one of the four named values.
  if (type < 20 || type > 23) return qs::unexpected(error::Error::ErrInvalidContentType());
  h.content_type = static_cast<ContentType>(type);
  h.version = big_endian::get16(bytes, 1);
  if (h.version != kDtls10 && h.version != kDtls12)
    return qs::unexpected(error::Error::ErrUnsupportedProtocolVersion());
  h.epoch = big_endian::get16(bytes, 3);
  h.sequence = big_endian::get48(bytes, 5);
  h.length = big_endian::get16(bytes, 11);
  // The subtraction cannot wrap, since the size was checked first. With 20 bytes, 7 follow the
  // header, so a length of 8 fails.
  if (h.length > kMaxRecordFragment || h.length > bytes.size() - kRecordHeaderSize)
    return qs::unexpected(error::Error::ErrInvalidPacketLength());
  return h;
}

error::Result<std::vector<RecordHeader>> read_records(ByteView datagram) {
  if (datagram.empty()) return qs::unexpected(error::Error::ErrDtlspacketInvalidLength());
  std::vector<RecordHeader> out;
  while (!datagram.empty()) {
    auto h = read_record_header(datagram);
    if (!h) return qs::unexpected(std::move(h).error());
    // The header check guarantees this stays in range. Even an empty fragment consumes 13 bytes,
    // so the loop ends.
    datagram = datagram.subspan(kRecordHeaderSize + h->length);
    out.push_back(*h);
  }
  return out;
}

const char* content_type_name(ContentType t) {
  switch (t) {
    case ContentType::change_cipher_spec: return "change_cipher_spec";
    case ContentType::alert: return "alert";
    case ContentType::handshake: return "handshake";
    case ContentType::application_data: return "application_data";
  }
  return "unknown";
}

std::string describe(const RecordHeader& h) {
  return fmt::format("{} v={:04x} epoch={} seq={} len={}", content_type_name(h.content_type), h.version,
                     h.epoch, h.sequence, h.length);
}

}  // namespace qs::dtls
