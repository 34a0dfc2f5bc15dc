// The `input` channel reader: any bytes give a message or an error, and a
// message written back in compact form reads back the same. (A controller
// value beyond the float range reads as infinite and is written as null, so
// such a message does not read back; that is the protocol's rule.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/input_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qs;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > input::kMaxInputMessage) return 0;  // the session drops these unread
  auto in = input::read_incoming(text);
  if (!in) return 0;
  auto again = input::read_incoming(protocol::to_compact(*in));
  if (!again) return 0;
  if (!(static_cast<const std::variant<input::Packet, protocol::InputMessage>&>(*again) ==
        static_cast<const std::variant<input::Packet, protocol::InputMessage>&>(*in)))
    std::abort();
  return 0;
}
