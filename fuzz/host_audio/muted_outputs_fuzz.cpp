// The reader of muted-outputs-macos.json: any bytes give records or an
// error, and records read back the same after writing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/audio/mute_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qs::host::audio;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto records = parse_records(text);
  if (!records) return 0;
  auto again = parse_records(records_text(*records));
  if (!again || *again != *records) {
    // NaN volumes compare unequal to themselves; everything else must survive.
    bool has_nan = false;
    for (const auto& [uid, r] : *records) {
      if (auto* v = std::get_if<1>(&r.before)) {
        for (const auto& [e, vol] : *v) has_nan = has_nan || vol != vol;
      }
    }
    if (!again || !has_nan) std::abort();
  }
  for (const auto& [uid, r] : *records) (void)valid_volumes(r.before);
  return 0;
}
