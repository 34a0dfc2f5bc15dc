// update.json's reader over arbitrary file contents: it must never crash, and
// what it reads must write back to a text that reads the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/update/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = qs::protocol::read_text<qs::host::update::State>(text);
  if (state) {
    std::string again;
    qs::protocol::write_compact(again, *state);
    auto reread = qs::protocol::read_text<qs::host::update::State>(again);
    if (!reread || !(*reread == *state)) std::abort();
  }
  return 0;
}
