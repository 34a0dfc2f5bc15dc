// Reads arbitrary text as a candidate line; whatever reads must write a
// line that reads back to the same candidate.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/ice/candidate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = qs::ice::Candidate::parse(text);
  if (!c) return 0;
  auto again = qs::ice::Candidate::parse(c->to_line());
  if (!again || !(*again == *c)) std::abort();
  return 0;
}
