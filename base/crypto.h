// Hashes, message authentication and signatures: the one wrapper of OpenSSL's
// primitives that every module calls. Nothing of OpenSSL shows here. Random
// bytes, hexadecimal and Base64 are in base/encoding.h; the AES-256-GCM
// cipher of sealed signals is in transport/signaling/crypto.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/result.h"

namespace qs::crypto {

enum class Hash { md5, sha1, sha224, sha256, sha384, sha512 };

// The length of the hash's digest in bytes.
std::size_t digest_size(Hash hash);

// The digest of `data`; fails only when OpenSSL refuses.
Result<Bytes> digest(Hash hash, ByteView data);

using Sha256Digest = std::array<std::uint8_t, 32>;
// SHA-256 of `data`.
Sha256Digest sha256(ByteView data);

// SHA-256 over data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(ByteView data);
  // The digest of everything added so far; the state goes on unchanged.
  Sha256Digest digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(ByteView data);

// HMAC of `data` under `key` with the given hash; fails only when OpenSSL
// refuses.
Result<Bytes> hmac(Hash hash, ByteView key, ByteView data);

// Same length and same bytes, compared in a time that does not depend on
// where they differ (for MACs and other secrets).
bool equal_constant_time(ByteView a, ByteView b);

inline constexpr std::size_t kEd25519KeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// Whether `signature` is the Ed25519 signature of `message` under the 32-byte
// public key; false for a key or signature of the wrong length, too.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);
// The 64-byte Ed25519 signature of `message` by the private key given as its
// 32-byte seed.
Result<Bytes> ed25519_sign(ByteView seed, ByteView message);
// The 32-byte public key of a private key given as its 32-byte seed.
Result<Bytes> ed25519_public_key(ByteView seed);

}  // namespace qs::crypto
