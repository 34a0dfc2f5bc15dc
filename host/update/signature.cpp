/*
 * Decides whether an update entry may be used: its fields must have the expected form and an
 * Ed25519 signature over them must verify. verify_signature runs entry_is_plausible first, then
 * builds signed_text and tries the keys in turn until one matches. With an empty key list nothing
 * verifies.
 */
#include "host/update/signature.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "host/update/version.h"

namespace qs::host::update {
namespace {

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_lower_hex_digest(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool entry_is_plausible(const Entry& entry) {
  if (!parse_version(entry.version)) return false;
  // parse_version reads only the part before the first "-", so the suffix is checked here:
  // "1.0-a/b" parses but is refused for its slash.
  if (!std::all_of(entry.version.begin(), entry.version.end(),
                   [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; }))
    return false;
  std::string required;
  if (entry.platform == "macos") {
    required = "Quillstone-" + entry.version + ".dmg";
  } else if (entry.platform == "windows") {
    required = "Quillstone-" + entry.version + "-Setup.exe";
  } else {
    return false;
  }
  if (entry.name != required) return false;
  if (!is_lower_hex_digest(entry.sha256)) return false;
  return entry.size >= 1 && entry.size <= kMaxUpdateSize;
}

std::string signed_text(const Entry& entry) {
  std::string text;
  // A line feed ends each field, and an entry that passed entry_is_plausible has none inside these
  // fields, so two different entries cannot give the same text.
  for (std::string_view line : {signed_text_tag(), std::string_view(entry.platform), std::string_view(entry.version),
                                std::string_view(entry.name), std::string_view(entry.sha256)}) {
    text.append(line);
    text.push_back('\n');
  }
  text.append(std::to_string(entry.size));
  text.push_back('\n');
  return text;
}

bool verify_signature(const Entry& entry, std::span<const std::string_view> keys) {
  if (!entry_is_plausible(entry)) return false;
  auto signature = base64_decode(entry.signature);
  if (!signature || signature->size() != 64) return false;
  const std::string text = signed_text(entry);
  for (std::string_view key_text : keys) {
    auto key = base64_decode(key_text);
    if (!key || key->size() != 32) continue;
    if (crypto::ed25519_verify(*key, as_bytes(text), *signature)) return true;
  }
  return false;
}

}  // namespace qs::host::update
