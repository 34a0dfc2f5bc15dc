// STUN messages (RFC 8489) with the attributes ICE (RFC 8445), TURN
// (RFC 8656) and NAT behaviour discovery (RFC 5780) use.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |0 0|     STUN Message Type     |         Message Length        |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                         Magic Cookie                          |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                     Transaction ID (96 bits)                  |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |         Type                  |            Length             |  } each
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+  } attribute,
//   |                 Value (padded to 4 bytes)  ....                   } in order
//
// The message type interleaves a 12-bit method (M) with a 2-bit class (C):
// M11..M7 C1 M6..M4 C0 M3..M0.
//
// A `Message` is a plain value: a class, a method, a transaction id and the
// attributes in wire order, each kept as raw bytes (unknown ones too), with
// typed accessors that validate on reading. Building:
//
//   stun::Message req(stun::Class::Request, stun::kBinding);
//   req.add_text(stun::attr::kUsername, "rfrag:lfrag");
//   req.add_u32(stun::attr::kPriority, prio);
//   Bytes wire = req.encode(stun::Protection::integrity(stun::short_term_key(pwd)));
//
// Reading: `Message::decode` checks the framing strictly (header, length,
// cookie, attribute bounds, sizes of the fixed-size attributes, order of
// MESSAGE-INTEGRITY and FINGERPRINT) and keeps the received bytes, so that
// `check_integrity(key)` and `check_fingerprint()` verify exactly what
// arrived. Attributes after MESSAGE-INTEGRITY other than
// MESSAGE-INTEGRITY-SHA256 and FINGERPRINT are ignored, as the RFC says.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "transport/error.h"
#include "transport/socket_addr.h"

namespace qs::ice::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
// XORed into the CRC-32 of a FINGERPRINT ("STUN").
inline constexpr std::uint32_t kFingerprintXor = 0x5354554E;

using TransactionId = std::array<std::uint8_t, 12>;

// A fresh transaction id from the system's secure generator.
TransactionId random_transaction_id();

enum class Class : std::uint8_t { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };

// Methods (12 bits).
inline constexpr std::uint16_t kBinding = 0x001;
inline constexpr std::uint16_t kAllocate = 0x003;
inline constexpr std::uint16_t kRefresh = 0x004;
inline constexpr std::uint16_t kSend = 0x006;
inline constexpr std::uint16_t kData = 0x007;
inline constexpr std::uint16_t kCreatePermission = 0x008;
inline constexpr std::uint16_t kChannelBind = 0x009;

// The 14-bit message type of a method and class, and back.
std::uint16_t message_type(Class cls, std::uint16_t method);
Class class_of(std::uint16_t type);
std::uint16_t method_of(std::uint16_t type);

namespace attr {
// Comprehension-required (below 0x8000).
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kChangeRequest = 0x0003;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kChannelNumber = 0x000C;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kData = 0x0013;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedAddressFamily = 0x0017;
inline constexpr std::uint16_t kEvenPort = 0x0018;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kDontFragment = 0x001A;
inline constexpr std::uint16_t kMessageIntegritySha256 = 0x001C;
inline constexpr std::uint16_t kPasswordAlgorithm = 0x001D;
inline constexpr std::uint16_t kUserhash = 0x001E;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kReservationToken = 0x0022;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kPadding = 0x0026;
inline constexpr std::uint16_t kResponsePort = 0x0027;
// Comprehension-optional.
inline constexpr std::uint16_t kPasswordAlgorithms = 0x8002;
inline constexpr std::uint16_t kAlternateDomain = 0x8003;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kAlternateServer = 0x8023;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
inline constexpr std::uint16_t kResponseOrigin = 0x802B;
inline constexpr std::uint16_t kOtherAddress = 0x802C;

// "XOR-MAPPED-ADDRESS"; "0x7F01" for a type we do not know.
std::string name(std::uint16_t type);
// Whether this codec knows the attribute (and so validates it).
bool is_known(std::uint16_t type);
inline bool comprehension_required(std::uint16_t type) { return type < 0x8000; }
}  // namespace attr

// Error codes.
namespace code {
inline constexpr int kTryAlternate = 300;
inline constexpr int kBadRequest = 400;
inline constexpr int kUnauthorized = 401;
inline constexpr int kForbidden = 403;
inline constexpr int kUnknownAttribute = 420;
inline constexpr int kAllocationMismatch = 437;
inline constexpr int kStaleNonce = 438;
inline constexpr int kAddressFamilyNotSupported = 440;
inline constexpr int kWrongCredentials = 441;
inline constexpr int kUnsupportedTransportProtocol = 442;
inline constexpr int kPeerAddressFamilyMismatch = 443;
inline constexpr int kAllocationQuotaReached = 486;
inline constexpr int kRoleConflict = 487;
inline constexpr int kServerError = 500;
inline constexpr int kInsufficientCapacity = 508;
// The RFC's reason phrase for a code ("Role Conflict"); empty when none.
std::string_view reason(int code);
}  // namespace code

// Transport protocol numbers for REQUESTED-TRANSPORT.
inline constexpr std::uint8_t kProtocolUdp = 17;

struct Attribute {
  std::uint16_t type = 0;
  Bytes value;  // without padding
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct ErrorCode {
  int code = 0;  // 300..699
  std::string reason;
  friend bool operator==(const ErrorCode&, const ErrorCode&) = default;
};

struct ChangeRequest {
  bool change_ip = false;
  bool change_port = false;
};

// The MESSAGE-INTEGRITY key of short-term credentials: the password's bytes.
Bytes short_term_key(std::string_view password);
// The long-term credential key: MD5(username ":" realm ":" password).
Bytes long_term_key(std::string_view username, std::string_view realm, std::string_view password);

// What `encode` appends after the attributes, in this order.
struct Protection {
  std::optional<Bytes> integrity_key;  // MESSAGE-INTEGRITY (HMAC-SHA1)
  bool sha256 = false;                 // also MESSAGE-INTEGRITY-SHA256 with the same key
  bool fingerprint = false;            // FINGERPRINT

  // MESSAGE-INTEGRITY with `key`, then FINGERPRINT unless told otherwise.
  static Protection integrity(Bytes key, bool fingerprint = true) {
    Protection p;
    p.integrity_key = std::move(key);
    p.fingerprint = fingerprint;
    return p;
  }
  // FINGERPRINT alone.
  static Protection fingerprint_only() {
    Protection p;
    p.fingerprint = true;
    return p;
  }
};

// Whether `data` looks like a STUN message: the two top bits clear, the
// magic cookie, a length that is a multiple of 4 and matches the datagram.
bool is_stun(ByteView data);

class Message {
 public:
  Message() = default;
  // A message with this transaction id (a random one when omitted).
  Message(Class cls, std::uint16_t method);
  Message(Class cls, std::uint16_t method, const TransactionId& tid);

  // Strict decoding of one whole datagram.
  static error::Result<Message> decode(ByteView data);

  // The message on the wire, with the protection asked for. Attributes
  // MESSAGE-INTEGRITY, MESSAGE-INTEGRITY-SHA256 and FINGERPRINT held in the
  // attribute list are not written: `protection` alone decides them.
  Bytes encode(const Protection& protection = {}) const;

  Class message_class() const { return class_; }
  std::uint16_t method() const { return method_; }
  const TransactionId& transaction_id() const { return tid_; }
  void set_transaction_id(const TransactionId& tid) { tid_ = tid; }
  bool is_request() const { return class_ == Class::Request; }
  bool is_response() const {
    return class_ == Class::SuccessResponse || class_ == Class::ErrorResponse;
  }
  const std::vector<Attribute>& attributes() const { return attributes_; }

  // --- adding (appends; the same type can be added twice) ---
  Message& add(std::uint16_t type, ByteView value);
  // MAPPED-ADDRESS, ALTERNATE-SERVER, RESPONSE-ORIGIN, OTHER-ADDRESS.
  Message& add_address(std::uint16_t type, const transport::SocketAddr& addr);
  // XOR-MAPPED-ADDRESS, XOR-PEER-ADDRESS, XOR-RELAYED-ADDRESS.
  Message& add_xor_address(std::uint16_t type, const transport::SocketAddr& addr);
  // USERNAME, REALM, NONCE, SOFTWARE.
  Message& add_text(std::uint16_t type, std::string_view text);
  // PRIORITY, LIFETIME.
  Message& add_u32(std::uint16_t type, std::uint32_t value);
  // ICE-CONTROLLED, ICE-CONTROLLING (the tie-breaker).
  Message& add_u64(std::uint16_t type, std::uint64_t value);
  // USE-CANDIDATE, DONT-FRAGMENT.
  Message& add_flag(std::uint16_t type);
  Message& add_error_code(int code, std::string_view reason = {});
  Message& add_unknown_attributes(std::span<const std::uint16_t> types);
  Message& add_channel_number(std::uint16_t channel);
  Message& add_requested_transport(std::uint8_t protocol);
  Message& add_requested_address_family(bool ipv6);
  Message& add_change_request(ChangeRequest request);

  // --- reading (the first attribute of the type) ---
  const Attribute* find(std::uint16_t type) const;
  bool has(std::uint16_t type) const { return find(type) != nullptr; }
  // Each fails with `ErrAttributeNotFound` when the attribute is missing and
  // with a decoding error when its value is malformed.
  error::Result<transport::SocketAddr> address(std::uint16_t type) const;
  error::Result<transport::SocketAddr> xor_address(std::uint16_t type) const;
  error::Result<std::string> text(std::uint16_t type) const;  // valid UTF-8 within the RFC's limits
  error::Result<std::uint32_t> u32(std::uint16_t type) const;
  error::Result<std::uint64_t> u64(std::uint16_t type) const;
  error::Result<ErrorCode> error_code() const;
  error::Result<std::vector<std::uint16_t>> unknown_attributes() const;
  error::Result<std::uint16_t> channel_number() const;
  error::Result<std::uint8_t> requested_transport() const;
  // True for IPv6, false for IPv4.
  error::Result<bool> requested_address_family() const;
  error::Result<ChangeRequest> change_request() const;
  // The comprehension-required attributes this codec does not know (what a
  // server answers with 420 Unknown Attribute).
  std::vector<std::uint16_t> unknown_required() const;

  // --- checks of a decoded message ---
  bool has_integrity() const { return integrity_at_ != kNone; }
  bool has_integrity_sha256() const { return sha256_at_ != kNone; }
  bool has_fingerprint() const { return fingerprint_at_ != kNone; }
  // Verifies MESSAGE-INTEGRITY-SHA256 when present, otherwise
  // MESSAGE-INTEGRITY, against `key`; `ErrAttributeNotFound` when neither is
  // there, `ErrIntegrityMismatch` when it does not match.
  error::Result<void> check_integrity(ByteView key) const;
  // `ErrAttributeNotFound` or `ErrFingerprintMismatch`.
  error::Result<void> check_fingerprint() const;
  // The bytes `decode` read (empty for a message built here).
  const Bytes& raw() const { return raw_; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  Class class_ = Class::Request;
  std::uint16_t method_ = kBinding;
  TransactionId tid_{};
  std::vector<Attribute> attributes_;
  Bytes raw_;
  // Offsets in `raw_` of the protection attributes' headers.
  std::size_t integrity_at_ = kNone;
  std::size_t sha256_at_ = kNone;
  std::size_t fingerprint_at_ = kNone;
};

}  // namespace qs::ice::stun
