// Small text helpers of the host records.
#pragma once

#include <string>
#include <string_view>

namespace qs::host::account {

// The text with Unicode white space (ASCII blanks and line breaks, NEL, NBSP,
// the other White_Space code points) removed from both ends.
std::string_view trim_white_space(std::string_view text);

// True when the text is empty or white space only.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace qs::host::account
