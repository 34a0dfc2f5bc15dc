// STUN messages: encoding, strict decoding, integrity and fingerprint.
#include "transport/ice/stun.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "base/byte_order.h"
#include "base/crypto.h"
#include "base/utf8.h"

namespace qs::ice::stun {

using error::Error;

namespace {

constexpr std::size_t kSha1Size = 20;
constexpr std::size_t kSha256Size = 32;

using big_endian::get16;
using big_endian::get32;
using big_endian::put16;
using big_endian::put32;
using big_endian::set16;

// CRC-32 (ISO 3309, the one of FINGERPRINT), table-driven.
std::uint32_t crc32(ByteView data) {
  // Built once, on first use; each entry is the result of shifting one byte value through eight
  // steps. The polynomial is in reflected form, so bits leave at the low end.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  // The low byte of the running value picks the table entry. Starting from all ones and inverting
  // at the end are part of this CRC variant; without either, the result would not match what other
  // STUN peers compute.
  for (std::uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// The HMAC of an integrity attribute; empty only if OpenSSL refuses.
Bytes integrity_mac(crypto::Hash hash, ByteView key, ByteView data) {
  return crypto::hmac(hash, key, data).value_or(Bytes{});
}

// Appends one attribute header and value with zero padding.
void put_attribute(Bytes& out, std::uint16_t type, ByteView value) {
  put16(out, type);
  // The length field holds the unpadded size: a 5-byte value is written as 5 but takes 8 bytes.
  // Padding is counted on the whole buffer, which works because the header is 20 bytes and each
  // earlier attribute ends on a multiple of 4.
  put16(out, static_cast<std::uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

// The message bytes up to `attr_at`, with the header length rewritten as if
// the message ended after an attribute of `value_size` bytes there.
Bytes covered_prefix(const Bytes& raw, std::size_t attr_at, std::size_t value_size) {
  Bytes prefix(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(attr_at));
  // The sender computed its check value with the length ending at that attribute, so anything
  // after it must not count. An attribute at offset 60 with a 20-byte value gives 60 + 4 + 20 - 20
  // = 64, whatever the received header says.
  set16(prefix, 2, static_cast<std::uint16_t>(attr_at + 4 + value_size - kHeaderSize));
  return prefix;
}

// Fixed value sizes of the attributes we know; -1 for variable size.
int fixed_size(std::uint16_t type) {
  switch (type) {
    case attr::kMessageIntegrity: return 20;
    case attr::kFingerprint:
    case attr::kPriority:
    case attr::kLifetime:
    case attr::kChannelNumber:
    case attr::kRequestedTransport:
    case attr::kRequestedAddressFamily:
    case attr::kChangeRequest: return 4;
    case attr::kIceControlled:
    case attr::kIceControlling:
    case attr::kReservationToken: return 8;
    case attr::kUseCandidate:
    case attr::kDontFragment: return 0;
    case attr::kEvenPort: return 1;
    // MESSAGE-INTEGRITY-SHA256 also lands here because its value may be truncated; `decode` checks
    // its range separately.
    default: return -1;
  }
}

// Largest byte length of the text attributes (RFC 8489: 513 bytes for a
// username, 128 characters of at most 6 bytes otherwise).
std::size_t text_limit(std::uint16_t type) { return type == attr::kUsername ? 513 : 763; }

bool is_address_attribute(std::uint16_t type) {
  switch (type) {
    case attr::kMappedAddress:
    case attr::kAlternateServer:
    case attr::kResponseOrigin:
    case attr::kOtherAddress:
    case attr::kXorMappedAddress:
    case attr::kXorPeerAddress:
    case attr::kXorRelayedAddress: return true;
    default: return false;
  }
}

// Reads an address value, undoing the XOR with `mask` (cookie + tid) when given.
error::Result<transport::SocketAddr> read_address(ByteView v, const std::uint8_t* mask) {
  // The first byte is reserved and ignored; family and port fill the rest of these four bytes, so
  // they can be read before the address size is known.
  if (v.size() < 4) return Unexpected(Error::ErrUnexpectedEof());
  const std::uint8_t family = v[1];
  std::uint16_t port = get16(v, 2);
  // The port is masked with the upper half of the cookie, 0x2112: port 3478 (0x0D96) travels as
  // 0x2C84.
  if (mask) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  if (family == 0x01) {
    if (v.size() != 8) return Unexpected(Error::ErrBadIpLength());
    std::array<std::uint8_t, 4> a{};
    // IPv4 uses just the first four mask bytes, the cookie; IPv6 below uses all sixteen and so
    // depends on the transaction ID too.
    for (int i = 0; i < 4; ++i) a[i] = v[4 + i] ^ (mask ? mask[i] : 0);
    return transport::SocketAddr(transport::IpAddr::v4(a), port);
  }
  if (family == 0x02) {
    if (v.size() != 20) return Unexpected(Error::ErrBadIpLength());
    std::array<std::uint8_t, 16> a{};
    for (int i = 0; i < 16; ++i) a[i] = v[4 + i] ^ (mask ? mask[i] : 0);
    return transport::SocketAddr(transport::IpAddr::v6(a), port);
  }
  return Unexpected(Error::OtherStunErr(fmt::format("unknown address family {}", family)));
}

Bytes write_address(const transport::SocketAddr& addr, const std::uint8_t* mask) {
  Bytes v;
  v.push_back(0);
  v.push_back(addr.is_ipv4() ? 0x01 : 0x02);
  std::uint16_t port = addr.port();
  if (mask) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  put16(v, port);
  const auto& octets = addr.ip().v6_octets();
  const std::size_t n = addr.is_ipv4() ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i) v.push_back(octets[i] ^ (mask ? mask[i] : 0));
  return v;
}

std::array<std::uint8_t, 16> xor_mask(const TransactionId& tid) {
  std::array<std::uint8_t, 16> m{};
  big_endian::set32(m, 0, kMagicCookie);
  std::copy(tid.begin(), tid.end(), m.begin() + 4);
  return m;
}

Error size_error(std::uint16_t type, std::size_t got) {
  return Error::OtherStunErr(
      fmt::format("{} attribute has {} bytes, which is not a valid size", attr::name(type), got));
}

}  // namespace

TransactionId random_transaction_id() {
  TransactionId tid{};
  if (!fill_random(tid)) {
    // The system generator failing is not expected; stay unpredictable anyway.
    std::random_device rd;
    for (auto& b : tid) b = static_cast<std::uint8_t>(rd());
  }
  return tid;
}

std::uint16_t message_type(Class cls, std::uint16_t method) {
  const auto c = static_cast<std::uint16_t>(cls);
  // The class bits sit inside the method bits: class bit 0 goes to bit 4 and class bit 1 to bit 8,
  // while the method is split into runs of 4, 3 and 5 bits around them. Method 0x001 with class
  // value 2 gives 0x0101; method 0x003 with class value 3 gives 0x0113.
  return static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                                    ((method & 0x0F80) << 2) | ((c & 1) << 4) | ((c & 2) << 7));
}
Class class_of(std::uint16_t type) {
  return static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
}
std::uint16_t method_of(std::uint16_t type) {
  // Closes the gaps left by the two class bits; 0x0113 gives method 0x003. The top two bits of the
  // type fall out through the masks.
  return static_cast<std::uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) |
                                    ((type >> 2) & 0x0F80));
}

namespace attr {
namespace {
// The name of a type this codec knows; empty for any other.
std::string_view known_name(std::uint16_t type) {
  // This table also defines what `is_known` accepts, so adding a case stops `unknown_required`
  // from reporting that type. A name must not be empty, since empty means unknown.
  switch (type) {
    case kMappedAddress: return "MAPPED-ADDRESS";
    case kChangeRequest: return "CHANGE-REQUEST";
    case kUsername: return "USERNAME";
    case kMessageIntegrity: return "MESSAGE-INTEGRITY";
    case kErrorCode: return "ERROR-CODE";
    case kUnknownAttributes: return "UNKNOWN-ATTRIBUTES";
    case kChannelNumber: return "CHANNEL-NUMBER";
    case kLifetime: return "LIFETIME";
    case kXorPeerAddress: return "XOR-PEER-ADDRESS";
    case kData: return "DATA";
    case kRealm: return "REALM";
    case kNonce: return "NONCE";
    case kXorRelayedAddress: return "XOR-RELAYED-ADDRESS";
    case kRequestedAddressFamily: return "REQUESTED-ADDRESS-FAMILY";
    case kEvenPort: return "EVEN-PORT";
    case kRequestedTransport: return "REQUESTED-TRANSPORT";
    case kDontFragment: return "DONT-FRAGMENT";
    case kMessageIntegritySha256: return "MESSAGE-INTEGRITY-SHA256";
    case kPasswordAlgorithm: return "PASSWORD-ALGORITHM";
    case kUserhash: return "USERHASH";
    case kXorMappedAddress: return "XOR-MAPPED-ADDRESS";
    case kReservationToken: return "RESERVATION-TOKEN";
    case kPriority: return "PRIORITY";
    case kUseCandidate: return "USE-CANDIDATE";
    case kPadding: return "PADDING";
    case kResponsePort: return "RESPONSE-PORT";
    case kPasswordAlgorithms: return "PASSWORD-ALGORITHMS";
    case kAlternateDomain: return "ALTERNATE-DOMAIN";
    case kSoftware: return "SOFTWARE";
    case kAlternateServer: return "ALTERNATE-SERVER";
    case kFingerprint: return "FINGERPRINT";
    case kIceControlled: return "ICE-CONTROLLED";
    case kIceControlling: return "ICE-CONTROLLING";
    case kResponseOrigin: return "RESPONSE-ORIGIN";
    case kOtherAddress: return "OTHER-ADDRESS";
    default: return {};
  }
}
}  // namespace

std::string name(std::uint16_t type) {
  const std::string_view known = known_name(type);
  return known.empty() ? fmt::format("0x{:04X}", type) : std::string(known);
}
// Asked for every attribute of every request a server or agent answers:
// a table look-up, no text made.
bool is_known(std::uint16_t type) { return !known_name(type).empty(); }
}  // namespace attr

namespace code {
std::string_view reason(int c) {
  switch (c) {
    case kTryAlternate: return "Try Alternate";
    case kBadRequest: return "Bad Request";
    case kUnauthorized: return "Unauthorized";
    case kForbidden: return "Forbidden";
    case kUnknownAttribute: return "Unknown Attribute";
    case kAllocationMismatch: return "Allocation Mismatch";
    case kStaleNonce: return "Stale Nonce";
    case kAddressFamilyNotSupported: return "Address Family not Supported";
    case kWrongCredentials: return "Wrong Credentials";
    case kUnsupportedTransportProtocol: return "Unsupported Transport Protocol";
    case kPeerAddressFamilyMismatch: return "Peer Address Family Mismatch";
    case kAllocationQuotaReached: return "Allocation Quota Reached";
    case kRoleConflict: return "Role Conflict";
    case kServerError: return "Server Error";
    case kInsufficientCapacity: return "Insufficient Capacity";
    default: return {};
  }
}
}  // namespace code

Bytes short_term_key(std::string_view password) {
  const ByteView b = as_bytes(password);
  return Bytes(b.begin(), b.end());
}

Bytes long_term_key(std::string_view username, std::string_view realm, std::string_view password) {
  // For user "u", realm "r" and password "p" the digest input is "u:r:p", and the key is the 16
  // raw digest bytes, not their hex text.
  const std::string joined = fmt::format("{}:{}:{}", username, realm, password);
  return crypto::digest(crypto::Hash::md5, as_bytes(joined)).value_or(Bytes{});
}

bool is_stun(ByteView data) {
  // Looks at the header alone: top two bits zero, length matching the datagram exactly, cookie in
  // place. Attributes are not examined, so `decode` can still refuse what passes here. The size
  // test comes first because the reads below need a full header.
  if (data.size() < kHeaderSize || (data[0] & 0xC0) != 0) return false;
  const std::uint16_t length = get16(data, 2);
  return length % 4 == 0 && length + kHeaderSize == data.size() && get32(data, 4) == kMagicCookie;
}

Message::Message(Class cls, std::uint16_t method) : Message(cls, method, random_transaction_id()) {}

Message::Message(Class cls, std::uint16_t method, const TransactionId& tid)
    : class_(cls), method_(static_cast<std::uint16_t>(method & 0x0FFF)), tid_(tid) {}

// Checks the header first, then walks the attributes in one pass, noting where the integrity and
// fingerprint attributes start. It verifies neither: the caller does that with `check_integrity`
// and `check_fingerprint`, which work on the bytes kept in `raw_`. The first malformed attribute
// fails the whole message.
error::Result<Message> Message::decode(ByteView data) {
  if (data.size() < kHeaderSize) return Unexpected(Error::ErrUnexpectedHeaderEof());
  const std::uint16_t type = get16(data, 0);
  if ((type & 0xC000) != 0)
    return Unexpected(Error::OtherStunErr("the two top bits of the message type are not zero"));
  if (get32(data, 4) != kMagicCookie)
    return Unexpected(Error::OtherStunErr("the magic cookie is missing"));
  const std::size_t length = get16(data, 2);
  if (length % 4 != 0)
    return Unexpected(
        Error::OtherStunErr(fmt::format("message length {} is not a multiple of 4", length)));
  if (length + kHeaderSize > data.size()) return Unexpected(Error::ErrUnexpectedEof());
  // Trailing bytes are an error, so the input must hold exactly one message; 28 bytes whose length
  // field says 4 are refused with 4 bytes left over.
  if (length + kHeaderSize < data.size())
    return Unexpected(Error::OtherStunErr(fmt::format(
        "{} bytes follow the message", data.size() - length - kHeaderSize)));

  Message m;
  m.class_ = class_of(type);
  m.method_ = method_of(type);
  std::copy_n(data.begin() + 8, 12, m.tid_.begin());
  // A copy, because the checks need the received bytes as they were, padding included; encoding
  // again would write zero padding and drop ignored attributes.
  m.raw_.assign(data.begin(), data.end());

  std::size_t at = kHeaderSize;
  while (at < data.size()) {
    if (data.size() - at < 4) return Unexpected(Error::ErrUnexpectedEof());
    const std::uint16_t atype = get16(data, at);
    const std::size_t alen = get16(data, at + 2);
    // Rounds up to a multiple of 4, so 5 becomes 8 and 8 stays 8. The comparison below subtracts
    // the 4 header bytes from a remainder already known to hold them, so it cannot wrap.
    const std::size_t padded = (alen + 3) & ~std::size_t{3};
    if (padded > data.size() - at - 4) return Unexpected(Error::ErrAttributeSizeOverflow());
    const ByteView value = data.subspan(at + 4, alen);

    // FINGERPRINT must be last, and a second FINGERPRINT is refused here as well.
    if (m.fingerprint_at_ != kNone)
      return Unexpected(Error::OtherStunErr(
          fmt::format("{} attribute follows FINGERPRINT", attr::name(atype))));
    const int fixed = fixed_size(atype);
    if (fixed >= 0 && alen != static_cast<std::size_t>(fixed))
      return Unexpected(size_error(atype, alen));
    if (atype == attr::kMessageIntegritySha256 && (alen < 16 || alen > kSha256Size || alen % 4))
      return Unexpected(size_error(atype, alen));

    const bool after_integrity = m.integrity_at_ != kNone || m.sha256_at_ != kNone;
    if (is_address_attribute(atype) && !after_integrity) {
      // Run for its errors alone; the address is dropped. No mask is needed even for the XOR
      // types, as masking leaves family and size alone.
      auto addr = read_address(value, nullptr);
      if (!addr)
        return Unexpected(Error::OtherStunErr(
            fmt::format("{} attribute: {}", attr::name(atype), addr.error().to_string())));
    }
    if (atype == attr::kMessageIntegrity) {
      // MESSAGE-INTEGRITY must come before the SHA-256 attribute and may appear once; the reverse
      // order or a repeat stops here.
      if (after_integrity)
        return Unexpected(Error::OtherStunErr("MESSAGE-INTEGRITY follows another integrity attribute"));
      m.integrity_at_ = at;
    } else if (atype == attr::kMessageIntegritySha256) {
      if (m.sha256_at_ != kNone)
        return Unexpected(Error::OtherStunErr("MESSAGE-INTEGRITY-SHA256 appears twice"));
      m.sha256_at_ = at;
    } else if (atype == attr::kFingerprint) {
      m.fingerprint_at_ = at;
    } else if (after_integrity) {
      // Not covered by the integrity check: ignored.
      at += 4 + padded;
      // The attribute still had to pass the size checks above, but it is not stored, so `find` and
      // `unknown_required` do not see it.
      continue;
    }
    m.attributes_.push_back(Attribute{atype, Bytes(value.begin(), value.end())});
    at += 4 + padded;
  }
  return m;
}

// Writes header and attributes with a zero length, then appends the protections in the order
// `decode` accepts: SHA-1, SHA-256, fingerprint. The message itself stays unchanged, so it can be
// encoded again with another key.
Bytes Message::encode(const Protection& protection) const {
  Bytes out;
  out.reserve(kHeaderSize + 64);
  put16(out, message_type(class_, method_));
  put16(out, 0);
  put32(out, kMagicCookie);
  out.insert(out.end(), tid_.begin(), tid_.end());
  for (const auto& a : attributes_) {
    // A decoded message lists these among its attributes; their values covered the old bytes, so
    // they are left out and computed anew on request.
    if (a.type == attr::kMessageIntegrity || a.type == attr::kMessageIntegritySha256 ||
        a.type == attr::kFingerprint)
      continue;
    put_attribute(out, a.type, a.value);
  }
  // Each protection attribute covers everything before it, with the length
  // field counting up to and including itself.
  if (protection.integrity_key) {
    const ByteView key = *protection.integrity_key;
    // The length has to be in place before the MAC is taken. With no attributes the buffer is 20
    // bytes and the field becomes 20 + 4 + 20 - 20 = 24.
    set16(out, 2, static_cast<std::uint16_t>(out.size() + 4 + kSha1Size - kHeaderSize));
    const Bytes mac = integrity_mac(crypto::Hash::sha1, key, out);
    put_attribute(out, attr::kMessageIntegrity, mac);
    // Sits inside the key branch, so `sha256` without a key has no effect. This MAC also covers
    // the MESSAGE-INTEGRITY just written.
    if (protection.sha256) {
      set16(out, 2, static_cast<std::uint16_t>(out.size() + 4 + kSha256Size - kHeaderSize));
      const Bytes mac256 = integrity_mac(crypto::Hash::sha256, key, out);
      put_attribute(out, attr::kMessageIntegritySha256, mac256);
    }
  }
  if (protection.fingerprint) {
    // The 8 is a 4-byte attribute header plus the 4-byte CRC. After a lone MESSAGE-INTEGRITY the
    // buffer is 44 bytes, giving 44 + 8 - 20 = 32.
    set16(out, 2, static_cast<std::uint16_t>(out.size() + 8 - kHeaderSize));
    Bytes fp;
    put32(fp, crc32(out) ^ kFingerprintXor);
    put_attribute(out, attr::kFingerprint, fp);
  }
  set16(out, 2, static_cast<std::uint16_t>(out.size() - kHeaderSize));
  return out;
}

Message& Message::add(std::uint16_t type, ByteView value) {
  attributes_.push_back(Attribute{type, Bytes(value.begin(), value.end())});
  return *this;
}

Message& Message::add_address(std::uint16_t type, const transport::SocketAddr& addr) {
  return add(type, write_address(addr, nullptr));
}

Message& Message::add_xor_address(std::uint16_t type, const transport::SocketAddr& addr) {
  // The mask holds this message's transaction ID, so the value is right only inside a message with
  // the same ID; copying it to another garbles an IPv6 address.
  const auto mask = xor_mask(tid_);
  return add(type, write_address(addr, mask.data()));
}

Message& Message::add_text(std::uint16_t type, std::string_view text) {
  return add(type, as_bytes(text));
}

Message& Message::add_u32(std::uint16_t type, std::uint32_t value) {
  Bytes v;
  put32(v, value);
  return add(type, v);
}

Message& Message::add_u64(std::uint16_t type, std::uint64_t value) {
  Bytes v;
  big_endian::put64(v, value);
  return add(type, v);
}

Message& Message::add_flag(std::uint16_t type) { return add(type, {}); }

Message& Message::add_error_code(int c, std::string_view reason) {
  // Hundreds and remainder go in separate bytes after two reserved ones: 438 is stored as 4 and
  // 38. An empty reason is replaced by the phrase from `code::reason`, if it has one.
  Bytes v{0, 0, static_cast<std::uint8_t>((c / 100) & 0x07), static_cast<std::uint8_t>(c % 100)};
  if (reason.empty()) reason = code::reason(c);
  const ByteView r = as_bytes(reason);
  v.insert(v.end(), r.begin(), r.end());
  return add(attr::kErrorCode, v);
}

Message& Message::add_unknown_attributes(std::span<const std::uint16_t> types) {
  Bytes v;
  for (auto t : types) put16(v, t);
  return add(attr::kUnknownAttributes, v);
}

Message& Message::add_channel_number(std::uint16_t channel) {
  return add_u32(attr::kChannelNumber, std::uint32_t{channel} << 16);
}

Message& Message::add_requested_transport(std::uint8_t protocol) {
  return add_u32(attr::kRequestedTransport, std::uint32_t{protocol} << 24);
}

Message& Message::add_requested_address_family(bool ipv6) {
  return add_u32(attr::kRequestedAddressFamily, (ipv6 ? 0x02u : 0x01u) << 24);
}

Message& Message::add_change_request(ChangeRequest request) {
  // Change IP is bit 2 and change port is bit 1; both together give 6.
  return add_u32(attr::kChangeRequest,
                 (request.change_ip ? 0x4u : 0u) | (request.change_port ? 0x2u : 0u));
}

// The first match wins, so the getters below ignore later duplicates. The pointer leads into
// `attributes_`; do not hold it across an `add`.
const Attribute* Message::find(std::uint16_t type) const {
  for (const auto& a : attributes_)
    if (a.type == type) return &a;
  return nullptr;
}

error::Result<transport::SocketAddr> Message::address(std::uint16_t type) const {
  const Attribute* a = find(type);
  if (!a) return Unexpected(Error::ErrAttributeNotFound());
  return read_address(a->value, nullptr);
}

error::Result<transport::SocketAddr> Message::xor_address(std::uint16_t type) const {
  const Attribute* a = find(type);
  if (!a) return Unexpected(Error::ErrAttributeNotFound());
  const auto mask = xor_mask(tid_);
  return read_address(a->value, mask.data());
}

error::Result<std::string> Message::text(std::uint16_t type) const {
  const Attribute* a = find(type);
  if (!a) return Unexpected(Error::ErrAttributeNotFound());
  if (a->value.size() > text_limit(type)) return Unexpected(size_error(type, a->value.size()));
  std::string s(a->value.begin(), a->value.end());
  if (!is_valid_utf8(s))
    return Unexpected(Error::OtherStunErr(fmt::format("{} is not valid UTF-8", attr::name(type))));
  return s;
}

error::Result<std::uint32_t> Message::u32(std::uint16_t type) const {
  const Attribute* a = find(type);
  if (!a) return Unexpected(Error::ErrAttributeNotFound());
  // `decode` fixes the size for just the types listed in `fixed_size`, and `add` checks none, so
  // the size is tested here before reading.
  if (a->value.size() != 4) return Unexpected(size_error(type, a->value.size()));
  return get32(a->value, 0);
}

error::Result<std::uint64_t> Message::u64(std::uint16_t type) const {
  const Attribute* a = find(type);
  if (!a) return Unexpected(Error::ErrAttributeNotFound());
  if (a->value.size() != 8) return Unexpected(size_error(type, a->value.size()));
  return big_endian::get64(a->value, 0);
}

error::Result<ErrorCode> Message::error_code() const {
  const Attribute* a = find(attr::kErrorCode);
  if (!a) return Unexpected(Error::ErrAttributeNotFound());
  const Bytes& v = a->value;
  if (v.size() < 4 || v.size() > 4 + text_limit(attr::kErrorCode))
    return Unexpected(size_error(attr::kErrorCode, v.size()));
  // Only the low three bits carry the class; the rest are reserved and ignored. Bytes 4 and 38
  // give 4 * 100 + 38 = 438.
  const int cls = v[2] & 0x07;
  const int number = v[3];
  if (cls < 3 || cls > 6 || number > 99)
    return Unexpected(Error::OtherStunErr(
        fmt::format("ERROR-CODE has class {} and number {}, outside 300 to 699", cls, number)));
  std::string reason(v.begin() + 4, v.end());
  if (!is_valid_utf8(reason))
    return Unexpected(Error::OtherStunErr("ERROR-CODE reason is not valid UTF-8"));
  return ErrorCode{cls * 100 + number, std::move(reason)};
}

error::Result<std::vector<std::uint16_t>> Message::unknown_attributes() const {
  const Attribute* a = find(attr::kUnknownAttributes);
  if (!a) return Unexpected(Error::ErrAttributeNotFound());
  // An odd size would leave half a type and make the last `get16` read past the end.
  if (a->value.size() % 2 != 0) return Unexpected(Error::ErrBadUnknownAttrsSize());
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < a->value.size(); i += 2) out.push_back(get16(a->value, i));
  return out;
}

error::Result<std::uint16_t> Message::channel_number() const {
  auto v = u32(attr::kChannelNumber);
  if (!v) return Unexpected(v.error());
  // Drops the reserved lower half without checking it. Whether the number lies in the valid
  // channel range is left to the caller.
  return static_cast<std::uint16_t>(*v >> 16);
}

error::Result<std::uint8_t> Message::requested_transport() const {
  auto v = u32(attr::kRequestedTransport);
  if (!v) return Unexpected(v.error());
  return static_cast<std::uint8_t>(*v >> 24);
}

error::Result<bool> Message::requested_address_family() const {
  auto v = u32(attr::kRequestedAddressFamily);
  if (!v) return Unexpected(v.error());
  const auto family = *v >> 24;
  if (family != 0x01 && family != 0x02)
    return Unexpected(Error::OtherStunErr(
        fmt::format("REQUESTED-ADDRESS-FAMILY {} is neither IPv4 nor IPv6", family)));
  return family == 0x02;
}

error::Result<ChangeRequest> Message::change_request() const {
  auto v = u32(attr::kChangeRequest);
  if (!v) return Unexpected(v.error());
  return ChangeRequest{(*v & 0x4) != 0, (*v & 0x2) != 0};
}

std::vector<std::uint16_t> Message::unknown_required() const {
  std::vector<std::uint16_t> out;
  // Keeps message order and lists each type once, in a form that `add_unknown_attributes` can
  // take. Attributes that `decode` skipped after an integrity attribute are not counted.
  for (const auto& a : attributes_)
    if (attr::comprehension_required(a.type) && !attr::is_known(a.type) &&
        std::find(out.begin(), out.end(), a.type) == out.end())
      out.push_back(a.type);
  return out;
}

error::Result<void> Message::check_integrity(ByteView key) const {
  // The SHA-256 attribute wins if both are there, and MESSAGE-INTEGRITY is then not checked. The
  // offsets are set in `decode`, so this applies to received messages.
  std::size_t at = sha256_at_ != kNone ? sha256_at_ : integrity_at_;
  if (at == kNone) return Unexpected(Error::ErrAttributeNotFound());
  const bool sha256 = at == sha256_at_;
  // Read from the message, as it may be 16 to 32 for SHA-256; `decode` has already checked that it
  // is in range and lies inside `raw_`.
  const std::size_t size = get16(raw_, at + 2);
  const Bytes prefix = covered_prefix(raw_, at, size);
  Bytes mac = integrity_mac(sha256 ? crypto::Hash::sha256 : crypto::Hash::sha1, key, prefix);
  mac.resize(size);  // MESSAGE-INTEGRITY-SHA256 may be truncated
  if (!crypto::equal_constant_time(mac, ByteView(raw_).subspan(at + 4, size)))
    return Unexpected(Error::ErrIntegrityMismatch());
  return {};
}

error::Result<void> Message::check_fingerprint() const {
  if (fingerprint_at_ == kNone) return Unexpected(Error::ErrAttributeNotFound());
  // The 4 is the CRC size. The prefix stops before the attribute, so the CRC covers any integrity
  // attributes but not itself.
  const Bytes prefix = covered_prefix(raw_, fingerprint_at_, 4);
  if ((crc32(prefix) ^ kFingerprintXor) != get32(raw_, fingerprint_at_ + 4))
    return Unexpected(Error::ErrFingerprintMismatch());
  return {};
}

}  // namespace qs::ice::stun
