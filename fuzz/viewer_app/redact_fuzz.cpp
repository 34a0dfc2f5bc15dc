// Redacts arbitrary text: no crash; no "ticket=" or "key=" survives; every
// white-space and delimiter byte of the input is still there, in order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "viewer/app/redact.h"

namespace {

// The bytes of `s` that separate words in plain ASCII.
std::string separators(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '"' || c == '\'' ||
        c == '<' || c == '>' || c == '`') {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = qs::viewer::logging::redact_text(text);
  if (out.find("ticket=") != std::string::npos || out.find("key=") != std::string::npos) std::abort();
  if (text.find("://") == std::string_view::npos && text.find("ticket=") == std::string_view::npos &&
      text.find("key=") == std::string_view::npos && out != text) {
    std::abort();
  }
  // Redaction only adds "<", ">" inside a redacted word; the input's own
  // separators stay a subsequence of the output's.
  const std::string in_seps = separators(text);
  const std::string out_seps = separators(out);
  std::size_t j = 0;
  for (char c : out_seps) {
    if (j < in_seps.size() && c == in_seps[j]) ++j;
  }
  if (j != in_seps.size()) std::abort();
  (void)qs::viewer::logging::redact(text);
  return 0;
}
