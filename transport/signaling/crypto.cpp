/*
 * Encrypts and decrypts byte strings with AES-256-GCM through OpenSSL's EVP calls, and draws
 * random nonces for them. seal writes the ciphertext and then the tag, and open splits that same
 * layout again. GCM loses its protection when a nonce repeats under one key, so a caller must give
 * seal a new nonce each time.
 */
#include "transport/signaling/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>

namespace qs::signaling {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP takes lengths as int, so a larger size has to be refused before it is cast.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

}  // namespace

Aes256Gcm::~Aes256Gcm() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<Bytes> Aes256Gcm::seal(const Nonce& nonce, ByteView plaintext) const {
  if (!fits_int(plaintext.size())) return fail("encryption failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // GCM output is as long as its input: 100 bytes of plaintext give 116 bytes here, with the tag
  // at offset 100.
  Bytes out(plaintext.size() + kTagSize);
  int len = 0;
  int tail = 0;
  // The cipher's default nonce length is 12 bytes, which is kNonceSize, so no length is set. The
  // tag exists only after the final call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + plaintext.size()) != 1)
    return fail("encryption failed");
  return out;
}

std::optional<Bytes> Aes256Gcm::open(const Nonce& nonce, ByteView sealed) const {
  if (sealed.size() < kTagSize || !fits_int(sealed.size())) return std::nullopt;
  const std::size_t n = sealed.size() - kTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(n);
  Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end());
  int len = 0;
  int tail = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    // The update has already written plaintext that the tag check did not confirm, so it is wiped
    // and not returned.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

Result<Nonce> random_nonce() {
  Nonce n{};
  if (auto r = fill_random(n); !r) return fail(std::move(r).error());
  return n;
}

}  // namespace qs::signaling
