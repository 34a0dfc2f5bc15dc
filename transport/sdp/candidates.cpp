// Lifting the candidate lines out of a description's text.
#include <algorithm>

#include "transport/sdp/sdp.h"

namespace qs::sdp {

SplitDescription split_candidates(std::string_view text) {
  SplitDescription out;
  std::vector<std::optional<std::string>> section_mids;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 2) == "m=") {
      section_mids.emplace_back();
    } else if (line.size() >= 6 && line.substr(0, 6) == "a=mid:") {
      if (!section_mids.empty()) section_mids.back() = std::string(line.substr(6));
      out.text.append(line).append("\r\n");
      continue;
    } else if (line.size() >= 12 && line.substr(0, 12) == "a=candidate:") {
      std::string candidate = "candidate:" + std::string(line.substr(12));
      bool seen = std::any_of(out.candidates.begin(), out.candidates.end(),
                              [&](const ExtractedCandidate& c) { return c.candidate == candidate; });
      if (seen) continue;
      ExtractedCandidate c;
      c.candidate = std::move(candidate);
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
