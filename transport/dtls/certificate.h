// The DTLS identity of one connection: a fresh self-signed ECDSA P-256
// certificate and its fingerprint in the form of the SDP "fingerprint"
// attribute (RFC 8122), e.g. "sha-256 AB:CD:...". The peer learns the
// fingerprint from our session description and checks the certificate the
// handshake presents against it; there is no chain of trust.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "transport/error.h"

namespace qs::dtls {

// A certificate fingerprint: the hash function's SDP name ("sha-256") and
// the digest as upper-case hexadecimal pairs joined by ':'.
struct Fingerprint {
  std::string algorithm;
  std::string value;

  // "sha-256 AB:CD:..." (the attribute's value).
  std::string to_sdp() const { return algorithm + " " + value; }
  // Reads the attribute's value: a hash name and colon-separated hex pairs
  // of that hash's length. The name is folded to lower case and the digits
  // to upper case. Errors: `ErrSessionDescriptionInvalidFingerprint` for a
  // malformed value, `ErrUnsupportedFingerprintAlgorithm` for a hash other
  // than sha-1, sha-224, sha-256, sha-384 or sha-512.
  static error::Result<Fingerprint> parse(std::string_view sdp_value);

  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

class Certificate {
 public:
  // A new key pair and certificate: random 64-bit positive serial number,
  // subject and issuer CN "quillstone", valid from a day before `now` to 30
  // days after it (a little slack for clocks that disagree), signed with
  // ECDSA-SHA256.
  static error::Result<Certificate> generate(WallTime now);

  // Reads a certificate and its private key from PEM text (as written by
  // `to_pem` and `private_key_pem`). Errors: `ErrCertificatePEMFormatError`.
  static error::Result<Certificate> from_pem(std::string_view certificate_pem, std::string_view key_pem);

  Certificate(const Certificate&);
  Certificate& operator=(const Certificate&);
  Certificate(Certificate&&) noexcept;
  Certificate& operator=(Certificate&&) noexcept;
  ~Certificate();

  // The SHA-256 fingerprint, computed once.
  const Fingerprint& fingerprint() const;
  std::string to_pem() const;
  // Secret: for handing the key to a child process or a private file only.
  std::string private_key_pem() const;

  // The OpenSSL X509* and EVP_PKEY*, for the DTLS connection.
  void* native_certificate() const;
  void* native_private_key() const;

 private:
  struct Impl;
  explicit Certificate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;  // immutable: copies share it
};

// The fingerprint of a DER certificate with the named hash ("sha-256").
error::Result<Fingerprint> fingerprint_of_der(std::string_view algorithm, ByteView der);

}  // namespace qs::dtls
