// The signing side of update entries, for the local services and the tests:
// the private half of the development release key that default builds trust,
// and Ed25519 signing of an entry's signed text. Never linked into programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "host/update/release.h"

namespace qs::local_services {

// Standard Base64 of the 32-byte Ed25519 seed whose public key is the
// default of QS_UPDATE_RELEASE_KEYS.
inline constexpr std::string_view kDevReleaseSeed = "IEXPguT09NFGcvizNI4W+7o/A9oPdhkBo6mu6QWV0ro=";

// Standard Base64 of the Ed25519 signature of `text` with the seed.
Result<std::string> sign_text(std::string_view text, std::string_view seed_base64 = kDevReleaseSeed);

// The entry with its `signature` set over its signed text.
Result<host::update::Entry> sign_entry(host::update::Entry entry, std::string_view seed_base64 = kDevReleaseSeed);

// A signed "macos" entry for an asset with these bytes: name
// "Quillstone-{version}.dmg", its SHA-256 and size.
Result<host::update::Entry> signed_asset_entry(std::string_view version, std::string_view bytes,
                                         std::string_view seed_base64 = kDevReleaseSeed);

// A release manifest's text: {"version":…,"files":[…entries…]}.
std::string manifest_text(std::string_view version, const std::vector<host::update::Entry>& files);

// The public key of a seed, as standard Base64.
Result<std::string> public_key_of(std::string_view seed_base64);

}  // namespace qs::local_services
