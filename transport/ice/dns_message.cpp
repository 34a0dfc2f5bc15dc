/*
 * Converts DNS messages between wire bytes and the Message structure, and offers helpers to take
 * an address from a record and to compare names. Parsing moves one Reader through the header, the
 * questions and three record sections in wire order, since each part starts where the last one
 * ended. The first error abandons the whole message. Encoding mirrors that order but writes names
 * in full, without compression pointers. Record data stays raw bytes in both directions, so names
 * inside it are not expanded.
 */
#include "transport/ice/dns_message.h"

#include <array>
#include <cstring>

#include "base/ascii.h"
#include "base/byte_order.h"

namespace qs::ice::dns {
namespace {

using big_endian::put16;
using big_endian::put32;
using error::Error;

constexpr std::size_t kHeaderSize = 12;
// Counts the length bytes and the final zero as well as the label text, so "a.local" takes 2 + 6 +
// 1 = 9.
constexpr std::size_t kMaxNameWire = 255;
constexpr int kMaxPointers = 10;

// A cursor over bytes it does not own. It must span the message from its first byte, because
// compression pointers are offsets from there. The reading methods check what is left before they
// touch it.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t left() const { return bytes_.size() - pos_; }

  error::Result<std::uint16_t> u16() {
    if (left() < 2) return qs::unexpected(Error::ErrBaseLen());
    const std::uint16_t v = big_endian::get16(bytes_, pos_);
    pos_ += 2;
    return v;
  }
  error::Result<std::uint32_t> u32() {
    const std::uint32_t hi = QS_TRY(u16());
    const std::uint32_t lo = QS_TRY(u16());
    return hi << 16 | lo;
  }

  // A name at the current position; the position moves past its bytes here
  // (not past what pointers lead to).
  error::Result<std::string> name() {
    std::string text;
    std::size_t wire = 1;  // the final zero byte
    // `at` walks the labels, while `pos_` stays put until the name's end in the record itself is
    // known.
    std::size_t at = pos_;
    bool jumped = false;
    int pointers = 0;
    for (;;) {
      if (at >= bytes_.size()) return qs::unexpected(Error::ErrSegTooLong());
      const std::uint8_t len = bytes_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= bytes_.size()) return qs::unexpected(Error::ErrInvalidPtr());
        // The low 14 bits are the offset: C0 0C points to 12, the first byte after the header.
        const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | bytes_[at + 1];
        // Strictly backwards: every jump lands before the one before it, so
        // no chain of pointers can come back to itself.
        if (target >= at) return qs::unexpected(Error::ErrInvalidPtr());
        if (++pointers > kMaxPointers) return qs::unexpected(Error::ErrTooManyPtr());
        // Only the first pointer ends the name at its original place, so the next field follows
        // those two bytes; later jumps must not move the position again.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      // Top bits 01 and 10 mark neither a plain label nor a pointer.
      if ((len & 0xC0) != 0) return qs::unexpected(Error::ErrReserved());
      // The root name ends here at once and gives an empty text.
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return text;
      }
      if (at + 1 + len > bytes_.size()) return qs::unexpected(Error::ErrSegTooLong());
      // Counts the expanded name across jumps, so pointers cannot assemble more than 255 bytes out
      // of a short message.
      wire += 1 + len;
      if (wire > kMaxNameWire) return qs::unexpected(Error::InvalidDnsName("name longer than 255 bytes"));
      if (!text.empty()) text.push_back('.');
      append_label(text, bytes_.subspan(at + 1, len));
      at += 1 + len;
    }
  }

  error::Result<std::vector<std::uint8_t>> take(std::size_t n) {
    if (left() < n) return qs::unexpected(Error::ErrResourceLen());
    std::vector<std::uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                  bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }

  void skip(std::size_t n) { pos_ += n; }

 private:
  // Writes a byte that is not plain visible ASCII, a dot or a backslash as a backslash and three
  // decimal digits. A dot inside a label becomes \046, so it cannot be mistaken for the separator;
  // a space becomes \032.
  static void append_label(std::string& text, std::span<const std::uint8_t> label) {
    for (std::uint8_t c : label) {
      if (c > 0x20 && c < 0x7F && c != '.' && c != '\\') {
        text.push_back(static_cast<char>(c));
      } else {
        char buf[5];
        buf[0] = '\\';
        buf[1] = static_cast<char>('0' + c / 100);
        buf[2] = static_cast<char>('0' + c / 10 % 10);
        buf[3] = static_cast<char>('0' + c % 10);
        text.append(buf, 4);
      }
    }
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

error::Result<Record> read_record(Reader& r) {
  Record rec;
  rec.name = QS_TRY(r.name());
  rec.type = QS_TRY(r.u16());
  rec.klass = QS_TRY(r.u16());
  rec.ttl = QS_TRY(r.u32());
  const std::uint16_t len = QS_TRY(r.u16());
  rec.data = QS_TRY(r.take(len));
  return rec;
}

// Every question takes at least 5 bytes and every record at least 11, so a
// count the rest of the message cannot hold is refused before anything is
// reserved for it.
error::Result<void> read_records(Reader& r, std::uint16_t count, std::vector<Record>& out, Error too_many) {
  if (count > r.left() / 11) return qs::unexpected(std::move(too_many));
  out.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) out.push_back(QS_TRY(read_record(r)));
  return {};
}

// Writes each label after its length byte, then a zero: "a.local" and "a.local." both give 1, a,
// 5, local, 0. An empty name or "." gives just the zero. On failure `out` may already hold some
// labels, so the caller has to discard it.
error::Result<void> put_name(std::vector<std::uint8_t>& out, std::string_view name) {
  std::size_t wire = 1;
  if (!name.empty() && name != ".") {
    if (name.back() == '.') name.remove_suffix(1);
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = name.find('.', start);
      const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
      // A zero length byte would end the name early for a reader, so "a..b" is refused.
      if (label.empty()) return qs::unexpected(Error::ErrZeroSegLen());
      // A length above 63 would need the top two bits, which mark pointers.
      if (label.size() > 63) return qs::unexpected(Error::ErrSegTooLong());
      wire += 1 + label.size();
      if (wire > kMaxNameWire) return qs::unexpected(Error::InvalidDnsName("name longer than 255 bytes"));
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  out.push_back(0);
  return {};
}

error::Result<void> put_records(std::vector<std::uint8_t>& out, const std::vector<Record>& records) {
  for (const Record& rec : records) {
    QS_TRY(put_name(out, rec.name));
    put16(out, rec.type);
    put16(out, rec.klass);
    put32(out, rec.ttl);
    if (rec.data.size() > 0xFFFF) return qs::unexpected(Error::ErrResTooLong());
    put16(out, static_cast<std::uint16_t>(rec.data.size()));
    out.insert(out.end(), rec.data.begin(), rec.data.end());
  }
  return {};
}

}  // namespace

error::Result<Message> parse_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return qs::unexpected(Error::ErrSectionHeader());
  Reader r(bytes);
  Message m;
  m.id = QS_TRY(r.u16());
  m.flags = QS_TRY(r.u16());
  const std::uint16_t qd = QS_TRY(r.u16());
  const std::uint16_t an = QS_TRY(r.u16());
  const std::uint16_t ns = QS_TRY(r.u16());
  const std::uint16_t ar = QS_TRY(r.u16());
  // The 5 bytes are a root name of one byte plus type and class; 12 bytes left can hold at most 2
  // questions.
  if (qd > r.left() / 5) return qs::unexpected(Error::ErrTooManyQuestions());
  m.questions.reserve(qd);
  for (std::uint16_t i = 0; i < qd; ++i) {
    Question q;
    q.name = QS_TRY(r.name());
    q.type = QS_TRY(r.u16());
    q.klass = QS_TRY(r.u16());
    m.questions.push_back(std::move(q));
  }
  // The sections share one cursor, so this order must stay. Bytes after the last record are
  // ignored.
  QS_TRY(read_records(r, an, m.answers, Error::ErrTooManyAnswers()));
  QS_TRY(read_records(r, ns, m.authorities, Error::ErrTooManyAuthorities()));
  QS_TRY(read_records(r, ar, m.additionals, Error::ErrTooManyAdditionals()));
  return m;
}

error::Result<std::vector<std::uint8_t>> encode_message(const Message& m) {
  // Checked up front because the counts are cast to 16 bits below; 65536 answers would otherwise
  // be announced as 0.
  if (m.questions.size() > 0xFFFF) return qs::unexpected(Error::ErrTooManyQuestions());
  if (m.answers.size() > 0xFFFF) return qs::unexpected(Error::ErrTooManyAnswers());
  if (m.authorities.size() > 0xFFFF) return qs::unexpected(Error::ErrTooManyAuthorities());
  if (m.additionals.size() > 0xFFFF) return qs::unexpected(Error::ErrTooManyAdditionals());
  std::vector<std::uint8_t> out;
  // Only a starting capacity; longer messages still grow.
  out.reserve(512);
  put16(out, m.id);
  put16(out, m.flags);
  put16(out, static_cast<std::uint16_t>(m.questions.size()));
  put16(out, static_cast<std::uint16_t>(m.answers.size()));
  put16(out, static_cast<std::uint16_t>(m.authorities.size()));
  put16(out, static_cast<std::uint16_t>(m.additionals.size()));
  for (const Question& q : m.questions) {
    QS_TRY(put_name(out, q.name));
    put16(out, q.type);
    put16(out, q.klass);
  }
  QS_TRY(put_records(out, m.answers));
  QS_TRY(put_records(out, m.authorities));
  QS_TRY(put_records(out, m.additionals));
  return out;
}

std::optional<transport::IpAddr> record_address(const Record& rec) {
  // The top bit is masked off first, because multicast DNS uses it as a cache-flush mark on
  // records of the ordinary Internet class.
  if ((rec.klass & ~kClassTopBit) != kClassIn) return std::nullopt;
  // The length must match the type exactly, which also keeps the fixed indexes and the 16-byte
  // copy below within the data.
  if (rec.type == kTypeA && rec.data.size() == 4) {
    return transport::IpAddr::v4(rec.data[0], rec.data[1], rec.data[2], rec.data[3]);
  }
  if (rec.type == kTypeAaaa && rec.data.size() == 16) {
    std::array<std::uint8_t, 16> octets{};
    std::memcpy(octets.data(), rec.data.data(), 16);
    return transport::IpAddr::v6(octets);
  }
  return std::nullopt;
}

// Ignores one final dot on either side and the case of ASCII letters, so "Host.local." equals
// "host.local".
bool same_name(std::string_view a, std::string_view b) {
  if (a.ends_with('.')) a.remove_suffix(1);
  if (b.ends_with('.')) b.remove_suffix(1);
  return ascii_iequal(a, b);
}

}  // namespace qs::ice::dns
