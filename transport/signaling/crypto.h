// The primitives of sealed signals and session tickets: AES-256-GCM with a
// 12-byte nonce and a 16-byte tag and no associated data, through OpenSSL 3,
// and base's SHA-256 and Ed25519 verification. Nothing of OpenSSL shows here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/result.h"

namespace qs::signaling {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;

using Key = std::array<std::uint8_t, kKeySize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;
using Digest = crypto::Sha256Digest;

// An AES-256-GCM key. Seals to ciphertext followed by the tag; opens that
// form back. The key bytes are wiped when the cipher goes.
class Aes256Gcm {
 public:
  explicit Aes256Gcm(const Key& key) : key_(key) {}
  Aes256Gcm(const Aes256Gcm&) = default;
  Aes256Gcm& operator=(const Aes256Gcm&) = default;
  ~Aes256Gcm();

  // Fails only when OpenSSL refuses (a plaintext beyond the cipher's limit).
  Result<Bytes> seal(const Nonce& nonce, ByteView plaintext) const;
  // Nothing when the tag does not match or the input is shorter than a tag.
  std::optional<Bytes> open(const Nonce& nonce, ByteView sealed) const;

 private:
  Key key_;
};

using crypto::ed25519_verify;
using crypto::sha256;

// A fresh nonce from the process's secure random generator.
Result<Nonce> random_nonce();

}  // namespace qs::signaling
