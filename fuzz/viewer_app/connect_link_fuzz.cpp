// Reads any text as a connect link. No crash; a link that reads writes back
// as a link that reads as the same grant.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "viewer/app/grant.h"

using namespace qs::viewer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto g = grant::from_link(text);
  if (!g) return 0;
  auto again = grant::from_link(grant::to_link(*g));
  if (!again || !(*again == *g)) std::abort();
  (void)to_string(*g);
  return 0;
}
