// Small text helpers of the description reader and the answer builder.
#pragma once

#include <string_view>
#include <vector>

namespace qs::sdp {

// Words separated by runs of spaces or tabs.
std::vector<std::string_view> split_words(std::string_view text);
// Pieces between `sep` (empty pieces kept).
std::vector<std::string_view> split_on(std::string_view text, char sep);
std::string_view trim(std::string_view text);
// The text up to the first ':' or space ("a=rtpmap" of "a=rtpmap:96 VP8/90000").
std::string_view first_word(std::string_view text);
// The line of `text` that starts at `pos`, without its LF or CRLF end;
// `pos` moves past it.
std::string_view next_line(std::string_view text, size_t& pos);

}  // namespace qs::sdp
