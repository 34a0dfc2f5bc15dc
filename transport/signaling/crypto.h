// The primitives of sealed signals and session tickets: AES-256-GCM with a
// 12-byte nonce and a 16-byte tag and no associated data, SHA-256, and
// Ed25519 verification, all through OpenSSL 3. Nothing of OpenSSL shows here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/result.h"

namespace qs::signaling {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;

using Key = std::array<std::uint8_t, kKeySize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;
using Digest = std::array<std::uint8_t, 32>;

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

Digest sha256(ByteView data);
// False for a key or signature of the wrong length, too.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// A fresh nonce from the process's secure random generator.
Result<Nonce> random_nonce();

}  // namespace qs::signaling
