// The SRTP protection profiles that DTLS negotiates through its use_srtp
// extension (RFC 5764), and the keying material a finished handshake exports
// for them. The SRTP layer builds its sessions from these values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/encoding.h"

namespace qs::dtls {

// Values are the profile identifiers of the use_srtp extension.
enum class SrtpProfile : std::uint16_t {
  aes128_cm_sha1_80 = 0x0001,  // "SRTP_AES128_CM_SHA1_80" (RFC 5764)
  aead_aes_128_gcm = 0x0007,   // "SRTP_AEAD_AES_128_GCM" (RFC 7714)
};

// The profile's name as the extension and OpenSSL spell it.
constexpr std::string_view profile_name(SrtpProfile p) {
  switch (p) {
    case SrtpProfile::aes128_cm_sha1_80: return "SRTP_AES128_CM_SHA1_80";
    case SrtpProfile::aead_aes_128_gcm: return "SRTP_AEAD_AES_128_GCM";
  }
  return "";
}
// The profile with that identifier, if we support it.
constexpr std::optional<SrtpProfile> profile_from_id(std::uint16_t id) {
  switch (id) {
    case 0x0001: return SrtpProfile::aes128_cm_sha1_80;
    case 0x0007: return SrtpProfile::aead_aes_128_gcm;
  }
  return std::nullopt;
}
// Master key and master salt lengths in bytes.
constexpr std::size_t key_length(SrtpProfile) { return 16; }
constexpr std::size_t salt_length(SrtpProfile p) {
  return p == SrtpProfile::aead_aes_128_gcm ? 12 : 14;
}

// The keys of one connection, already split by direction: `local_*` protect
// what this side sends, `remote_*` unprotect what it receives. The exporter's
// output (label "EXTRACTOR-dtls_srtp") is laid out as
//   client key | server key | client salt | server salt
// and the DTLS client's local half is the client half.
// Secret: never logged.
struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::aes128_cm_sha1_80;
  Bytes local_key;
  Bytes local_salt;
  Bytes remote_key;
  Bytes remote_salt;
  friend bool operator==(const SrtpKeys&, const SrtpKeys&) = default;
};

}  // namespace qs::dtls
