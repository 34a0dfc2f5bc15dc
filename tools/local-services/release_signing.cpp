#include "tools/local-services/release_signing.h"

#include <openssl/evp.h>

#include <memory>

#include "base/encoding.h"
#include "host/update/signature.h"

namespace qs::local_services {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Result<Key> private_key(std::string_view seed_base64) {
  auto seed = base64_decode(seed_base64);
  if (!seed || seed->size() != 32) return unexpected(Error("the signing seed is not 32 bytes of Base64"));
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size()), &EVP_PKEY_free);
  if (!key) return unexpected(Error("could not load the signing seed"));
  return key;
}

}  // namespace

Result<std::string> sign_text(std::string_view text, std::string_view seed_base64) {
  auto key = private_key(seed_base64);
  if (!key) return unexpected(key.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Bytes signature(64);
  std::size_t length = signature.size();
  auto message = as_bytes(text);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 || length != 64)
    return unexpected(Error("could not sign"));
  return base64_encode(signature);
}

Result<update::Entry> sign_entry(update::Entry entry, std::string_view seed_base64) {
  auto signature = sign_text(update::signed_text(entry), seed_base64);
  if (!signature) return unexpected(signature.error());
  entry.signature = std::move(*signature);
  return entry;
}

Result<std::string> public_key_of(std::string_view seed_base64) {
  auto key = private_key(seed_base64);
  if (!key) return unexpected(key.error());
  Bytes raw(32);
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), raw.data(), &length) != 1 || length != 32)
    return unexpected(Error("could not derive the public key"));
  return base64_encode(raw);
}

}  // namespace qs::local_services
