// Input messages over arbitrary bytes, both ways of reading: what reads
// writes back to itself, in both forms.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/protocol/messages/fuzz_check.h"
#include "protocol/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qs::protocol::InputMessage;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto m = InputMessage::from_buffered_text(text))
    qs::protocol::fuzz::check_reads_back(*m, &InputMessage::from_buffered_text);

  // The page's way: a parsed value. What it reads, the JSON-value form gives back.
  if (auto value = qs::protocol::parse_value(text)) {
    if (auto m = InputMessage::from_json_value(*value)) {
      if (qs::protocol::all_finite(*m)) {
        qs::protocol::JsonValue back;
        m->serialize(back);
        auto again = InputMessage::from_json_value(back);
        if (!again || !(*again == *m)) std::abort();
      }
    }
  }
  return 0;
}
