// The checks every user of a signed update entry applies before trusting it:
// plausibility (which also keeps the entry's name from leaving the updates
// folder) and the Ed25519 signature over the entry's signed text:
//
//   <signed_text_tag()> LF
//   platform LF
//   version LF
//   name LF
//   sha256 LF
//   size in decimal LF
//
// The trusted keys and the first line are build settings (see
// host/update/CMakeLists.txt); no run-time input changes them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "host/update/release.h"

namespace qs::host::update {

inline constexpr std::uint64_t kMaxUpdateSize = 200ull * 1048576;

// The release keys built into this program, as 44-character Base64 texts.
std::span<const std::string_view> release_keys();
// The 20-character first line of the signed text.
std::string_view signed_text_tag();

// True only when the version is readable and made of ASCII letters, digits,
// "." and "-"; the name is the asset name the platform requires for that
// version; sha256 is 64 lower-case hex digits; and 1 <= size <= 200 MiB.
bool entry_is_plausible(const Entry& entry);

// The six lines that the signature covers.
std::string signed_text(const Entry& entry);

// Plausible, a canonical Base64 signature of 64 bytes, and one of `keys`
// (Base64 of 32 bytes; others are skipped) verifies it over the signed text.
bool verify_signature(const Entry& entry, std::span<const std::string_view> keys);

}  // namespace qs::host::update
