// Lifting the candidate lines out of a description's text.
#include <algorithm>

#include "transport/sdp/sdp.h"
#include "transport/sdp/text.h"

namespace qs::sdp {

// Moves each candidate line into a list and rebuilds the remaining text with CRLF line ends,
// whatever ends the input had.
SplitDescription split_candidates(std::string_view text) {
  SplitDescription out;
  std::vector<std::optional<std::string>> section_mids;
  size_t pos = 0;
  while (pos < text.size()) {
    std::string_view line = next_line(text, pos);
    if (line.substr(0, 2) == "m=") {
      section_mids.emplace_back();
    } else if (line.substr(0, 6) == "a=mid:") {
      if (!section_mids.empty()) section_mids.back() = std::string(line.substr(6));
    } else if (line.substr(0, 12) == "a=candidate:") {
      std::string candidate = "candidate:" + std::string(line.substr(12));
      bool seen = std::any_of(out.candidates.begin(), out.candidates.end(),
                              [&](const ExtractedCandidate& c) { return c.candidate == candidate; });
      // A candidate repeated in a later section leaves the text too, but is listed once, under the
      // section where it first appeared.
      if (seen) continue;
      ExtractedCandidate c;
      c.candidate = std::move(candidate);
      // The index counts m= lines from 0, so a candidate after the second one gets 1. Before the
      // first m= line there is no section, and both index and mid stay unset.
      if (!section_mids.empty() && section_mids.size() - 1 <= UINT16_MAX)
        c.sdp_mline_index = uint16_t(section_mids.size() - 1);
      out.candidates.push_back(std::move(c));
      continue;
    }
    out.text.append(line).append("\r\n");
  }
  // The mids are known once their sections are read (a=mid may follow a
  // candidate).
  for (auto& c : out.candidates) {
    if (c.sdp_mline_index) c.sdp_mid = section_mids[*c.sdp_mline_index];
  }
  return out;
}

}  // namespace qs::sdp
