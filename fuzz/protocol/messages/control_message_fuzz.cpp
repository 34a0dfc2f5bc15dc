// Control messages over arbitrary bytes: what reads writes back to itself.
#include <cstdint>
#include <string_view>

#include "fuzz/protocol/messages/fuzz_check.h"
#include "protocol/control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qs::protocol::ControlMessage;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = ControlMessage::from_json_bytes(text))
    qs::protocol::fuzz::check_reads_back(*m, &ControlMessage::from_json_bytes);
  return 0;
}
