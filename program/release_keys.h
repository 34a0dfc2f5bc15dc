// The release keys built into this program: the Ed25519 public keys whose
// signatures make an update trusted (the host agent's update entries, the
// menu-bar app's bundles). A build setting (QS_UPDATE_RELEASE_KEYS); no
// run-time input changes them.
#pragma once

#include <span>
#include <string_view>

namespace qs::program {

// The keys as 44-character standard Base64 texts.
std::span<const std::string_view> release_keys();

}  // namespace qs::program
