/*
 * Puts OpenSSL's hashing, HMAC and Ed25519 calls behind byte views and Results. digest,
 * digest_size and hmac pick their algorithm through md_of, while the Ed25519 functions build a key
 * object from raw bytes on each call. Contexts and keys sit in unique_ptrs with OpenSSL's own free
 * functions, so an early return releases them. Where a function returns a Result, a refusal by
 * OpenSSL is reported through refused.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace qs::crypto {
namespace {

const EVP_MD* md_of(Hash hash) {
  switch (hash) {
    case Hash::md5: return EVP_md5();
    case Hash::sha1: return EVP_sha1();
    case Hash::sha224: return EVP_sha224();
    case Hash::sha256: return EVP_sha256();
    case Hash::sha384: return EVP_sha384();
    case Hash::sha512: return EVP_sha512();
  }
  // Only a Hash value outside the enumerators, such as one made by a cast, gets here.
  return EVP_sha256();
}

// A refusal leaves OpenSSL's error queue empty for the next caller.
Unexpected<Error> refused(std::string what) {
  ERR_clear_error();
  return fail(std::move(what));
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Signing and public-key derivation both start here, so this one length check covers them both.
Result<PkeyPtr> ed25519_private_key(ByteView seed) {
  if (seed.size() != kEd25519KeySize) return fail("an Ed25519 seed is 32 bytes");
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
  if (!key) return refused("OpenSSL refused the Ed25519 seed");
  return key;
}

}  // namespace

std::size_t digest_size(Hash hash) { return static_cast<std::size_t>(EVP_MD_get_size(md_of(hash))); }

Result<Bytes> digest(Hash hash, ByteView data) {
  // EVP_MAX_MD_SIZE has room for the longest digest; the resize below cuts it to the bytes
  // written, for SHA-256 from 64 to 32.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, md_of(hash), nullptr) != 1)
    return refused("OpenSSL refused to hash");
  out.resize(length);
  return out;
}

Sha256Digest sha256(ByteView data) {
  Sha256Digest d{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &length, EVP_sha256(), nullptr);
  return d;
}

struct Sha256::State {
  MdCtxPtr ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // A constructor has no Result to return, so a failed start ends the program; past this point the
  // context is ready for updates.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    std::fprintf(stderr, "fatal: OpenSSL refused to start a SHA-256\n");
    std::abort();
  }
}
// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;
// A moved-from object has a null state_: assign to it again before calling update or digest.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) {
  // An empty piece adds nothing to the hash, and its data pointer may be null.
  if (!data.empty()) EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size());
}

Sha256Digest Sha256::digest() const {
  Sha256Digest d{};
  // Finalising ends a context, so it is done on a copy; state_ can then take more data and digest
  // can be called again.
  MdCtxPtr copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int length = 0;
  if (copy && EVP_MD_CTX_copy_ex(copy.get(), state_->ctx.get()) == 1)
    EVP_DigestFinal_ex(copy.get(), d.data(), &length);
  return d;
}

std::string sha256_hex(ByteView data) { return hex_encode(sha256(data)); }

Result<Bytes> hmac(Hash hash, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // OpenSSL takes a null key as "no key given", so an empty key points somewhere.
  static const std::uint8_t kEmpty = 0;
  if (!HMAC(md_of(hash), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            out.data(), &length))
    return refused("OpenSSL refused to compute an HMAC");
  out.resize(length);
  return out;
}

bool equal_constant_time(ByteView a, ByteView b) {
  // CRYPTO_memcmp reads the same number of bytes from both views, so the sizes must be found equal
  // first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kEd25519KeySize || signature.size() != kEd25519SignatureSize) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
              &EVP_PKEY_free);
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing, and the message goes in whole in a
  // single call. The && chain stops at the first failure, so a null key or context is not used.
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

Result<Bytes> ed25519_sign(ByteView seed, ByteView message) {
  const PkeyPtr key = QS_TRY(ed25519_private_key(seed));
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Bytes signature(kEd25519SignatureSize);
  // Goes in as the room in the buffer and comes back as the bytes written.
  std::size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != kEd25519SignatureSize)
    return refused("OpenSSL refused to sign");
  return signature;
}

Result<Bytes> ed25519_public_key(ByteView seed) {
  const PkeyPtr key = QS_TRY(ed25519_private_key(seed));
  Bytes raw(kEd25519KeySize);
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1 || length != kEd25519KeySize)
    return refused("OpenSSL refused to derive the public key");
  return raw;
}

}  // namespace qs::crypto
