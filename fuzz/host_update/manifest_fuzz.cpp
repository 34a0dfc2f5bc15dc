// The release manifest reader over arbitrary bodies: it must never crash, and
// an entry it accepts as newer than this program must be plausible (so its
// name can never leave the updates folder) and signed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/update/check.h"
#include "host/update/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto picked = qs::host::update::pick_entry(body);
  if (picked && picked->newer) {
    if (!qs::host::update::entry_is_plausible(picked->entry)) std::abort();
    if (!qs::host::update::verify_signature(picked->entry, qs::host::update::release_keys())) std::abort();
  }
  return 0;
}
