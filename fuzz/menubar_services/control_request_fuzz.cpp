// The test-control socket's request reader over arbitrary bytes: a request
// it accepts has a verb of lower-case letters and "-", holds no control
// character, and writes back as exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/linux/test_control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qs::platform::linux_impl;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto request = read_control_request(bytes);
  if (!request) return 0;
  if (request->verb.empty() || size > kControlRequestLimit) std::abort();
  for (char c : request->verb)
    if (!((c >= 'a' && c <= 'z') || c == '-')) std::abort();
  for (char c : request->argument)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
  if (control_request_text(*request) != bytes) std::abort();
  return 0;
}
