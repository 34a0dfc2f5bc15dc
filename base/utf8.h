// UTF-8 checks and the lossy conversion used where bytes are shown as text.
#pragma once

#include <string>
#include <string_view>

namespace qs {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text: every ill-formed sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qs
