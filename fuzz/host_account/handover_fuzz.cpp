// The hand-over address reader over arbitrary standard-input lines: it must
// never crash, and what it accepts must hold a code and state of the shape
// the link call relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/account/handover.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto handover = qs::host::account::read_handover(line);
  if (handover) {
    if (!qs::host::account::is_link_token(handover->state)) std::abort();
    if (handover->code.size() != 50 || !qs::host::account::is_link_token(std::string_view(handover->code).substr(7)))
      std::abort();
  }
  return 0;
}
