// The X11 key translation over arbitrary key codes, keysyms, characters and
// modifier sequences: a key code's virtual key code lies within the
// window layer's numbering (0 to 127), a key's characters are at most one character of valid UTF-8,
// and the flags of any event carry exactly the held modifier keys' device
// masks with at least their device-independent bits.
//
// Input: four bytes of X key code, four of keysym and four of character
// (little-endian), then pairs of (key code, down) bytes for the modifier
// tracker, each followed by a checked event with the next byte as the X
// modifier state.
#include <cstdint>
#include <cstdlib>

#include "base/utf8.h"
#include "platform/linux/x11_keys.h"

namespace linux_impl = qs::platform::linux_impl;

namespace {

std::uint32_t u32(const uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  if (const auto v = linux_impl::virtual_key_code(u32(data)); v && *v > 127) std::abort();
  const std::string chars = linux_impl::key_characters(u32(data + 4), static_cast<char32_t>(u32(data + 8)));
  if (!chars.empty() && qs::utf8_decode(chars, 0).length != chars.size()) std::abort();

  linux_impl::ModifierKeys keys;
  for (std::size_t at = 12; at + 2 < size; at += 3) {
    const auto v = linux_impl::virtual_key_code(data[at]);
    if (!v) continue;
    const bool modifier = keys.key(*v, (data[at + 1] & 1) != 0);
    if (modifier != (linux_impl::device_mask(*v) != 0)) std::abort();
    const std::uint64_t devices = keys.devices();
    const std::uint64_t flags = keys.flags(data[at + 2], modifier ? v : std::nullopt);
    constexpr std::uint64_t kBits = 0x1full << 16;
    if ((flags & ~kBits) != devices) std::abort();
    if ((flags & linux_impl::flags_of_devices(devices)) != linux_impl::flags_of_devices(devices)) std::abort();
  }
  return 0;
}
