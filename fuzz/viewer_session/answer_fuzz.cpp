// Splits arbitrary text as the host's answer. No undefined behaviour (the
// sanitizers watch); the text left holds no candidate line and ends every
// line with CRLF; each candidate is taken once, reads "candidate:…", and its
// media line index names a section of the text with that section's mid.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "viewer/session/supervisor.h"

namespace {

// The lines of `text` cut after each line feed, without it (nor a carriage
// return before it).
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto split = qs::viewer::session::answer_candidates(text);

  // The sections of the input and their mids, as the splitter must see them.
  std::vector<std::optional<std::string>> mids;
  for (auto line : lines(text)) {
    if (line.substr(0, 2) == "m=") mids.emplace_back();
    else if (line.substr(0, 6) == "a=mid:" && !mids.empty()) mids.back() = std::string(line.substr(6));
  }

  if (!split.sdp.empty() && split.sdp.substr(split.sdp.size() - 2) != "\r\n") std::abort();
  for (auto line : lines(split.sdp))
    if (line.substr(0, 12) == "a=candidate:") std::abort();

  std::set<std::string> seen;
  for (const auto& c : split.candidates) {
    if (c.candidate.substr(0, 10) != "candidate:") std::abort();
    if (!seen.insert(c.candidate).second) std::abort();
    if (c.username_fragment) std::abort();
    if (!c.sdp_m_line_index) {
      if (c.sdp_mid) std::abort();
      continue;
    }
    if (*c.sdp_m_line_index >= mids.size()) std::abort();
    if (c.sdp_mid != mids[*c.sdp_m_line_index]) std::abort();
  }
  return 0;
}
