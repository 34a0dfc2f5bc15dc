/*
 * Makes Ed25519 signatures and the update entries that carry them. sign_text does the signing for
 * the whole file: sign_entry applies it to an entry's signed text, and signed_asset_entry first
 * fills an entry from the asset's bytes.
 */
#include "tools/local-services/release_signing.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "host/update/signature.h"

namespace qs::local_services {
namespace {

// Checks the decoded length as well as the Base64, so the key functions get a seed of exactly the
// key size.
Result<Bytes> seed_of(std::string_view seed_base64) {
  auto seed = base64_decode(seed_base64);
  if (!seed || seed->size() != crypto::kEd25519KeySize)
    return unexpected(Error("the signing seed is not 32 bytes of Base64"));
  return std::move(*seed);
}

}  // namespace

Result<std::string> sign_text(std::string_view text, std::string_view seed_base64) {
  const Bytes seed = QS_TRY(seed_of(seed_base64));
  auto signature = crypto::ed25519_sign(seed, as_bytes(text));
  if (!signature) return unexpected(Error("could not sign"));
  return base64_encode(*signature);
}

Result<host::update::Entry> sign_entry(host::update::Entry entry, std::string_view seed_base64) {
  // The fields must be final by now, since changing one that the signed text covers would
  // invalidate the signature.
  auto signature = sign_text(host::update::signed_text(entry), seed_base64);
  if (!signature) return unexpected(signature.error());
  entry.signature = std::move(*signature);
  return entry;
}

Result<host::update::Entry> signed_asset_entry(std::string_view version, std::string_view bytes,
                                         std::string_view seed_base64) {
  host::update::Entry entry;
  entry.platform = "macos";
  entry.version = std::string(version);
  entry.name = "Quillstone-" + entry.version + ".dmg";
  // Hash and size come from the same bytes, so they agree.
  entry.sha256 = crypto::sha256_hex(as_bytes(bytes));
  entry.size = bytes.size();
  return sign_entry(std::move(entry), seed_base64);
}

// Adds no signature of its own; entries are written as given. No files gives
// {"version":"1.2","files":[]} for version 1.2.
std::string manifest_text(std::string_view version, const std::vector<host::update::Entry>& files) {
  std::string out = "{\"version\":";
  protocol::write_string(out, version);
  out += ",\"files\":[";
  bool first = true;
  for (const auto& f : files) {
    if (!first) out += ',';
    first = false;
    protocol::write_compact(out, f);
  }
  out += "]}";
  return out;
}

// Fails on a malformed seed just as signing does.
Result<std::string> public_key_of(std::string_view seed_base64) {
  const Bytes seed = QS_TRY(seed_of(seed_base64));
  auto key = crypto::ed25519_public_key(seed);
  if (!key) return unexpected(Error("could not derive the public key"));
  return base64_encode(*key);
}

}  // namespace qs::local_services
