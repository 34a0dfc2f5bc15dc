// Drives the window's key handling with arbitrary key events, modifier
// changes and clipboard hand-overs (any key code, any flags, any bytes as
// characters). Every key message names a key, its text is empty or one
// printable character in valid UTF-8, and once the window loses the
// keyboard the host holds no key: every press it was sent has its release.
//
// Input: records of one operation byte and its arguments. Operation % 4:
// 0 a key (code, down, two flag bytes, a length byte and that many bytes
// of characters), 1 a modifier change (code, two flag bytes), 2 a local
// clipboard hand-over, 3 the window losing the keyboard.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "base/utf8.h"
#include "viewer/macos/input.h"

namespace macos = qs::viewer::macos;
namespace input = qs::protocol::input;

namespace {

// Event flags from two bytes: the device masks of the first (each bit one
// of the modifier keys' masks) and the device-independent bits 16 to 20 of
// the second.
std::uint64_t flags_of(std::uint8_t devices, std::uint8_t bits) {
  static constexpr std::uint64_t kMasks[8] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x2000};
  std::uint64_t flags = 0;
  for (int i = 0; i < 8; ++i) {
    if (devices & (1u << i)) flags |= kMasks[i];
  }
  return flags | (static_cast<std::uint64_t>(bits & 0x1f) << 16);
}

bool printable_text(const std::string& key) {
  if (key.empty()) return true;
  const qs::Utf8Sequence one = qs::utf8_decode(key, 0);
  const char32_t c = one.code_point;
  return one.length == key.size() && c >= 32 && !(c >= 127 && c <= 159);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::set<std::string> pressed;  // what the host holds, by the messages
  const auto send = [&](qs::protocol::InputMessage m) {
    if (const auto* d = std::get_if<input::KeyDown>(&m)) {
      if (d->code.empty() || !printable_text(d->key)) std::abort();
      pressed.insert(d->code);  // a repeat presses again without a release
    } else if (const auto* u = std::get_if<input::KeyUp>(&m)) {
      if (u->code.empty() || !printable_text(u->key)) std::abort();
      pressed.erase(u->code);
    }
  };
  macos::Input in(send);
  std::size_t at = 0;
  const auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    switch (next() % 4) {
      case 0: {
        const std::uint16_t code = next();
        const bool down = (next() & 1) != 0;
        const std::uint64_t flags = flags_of(next(), next());
        const std::size_t n = next() % 9;
        std::string chars;
        for (std::size_t i = 0; i < n && at < size; ++i) chars.push_back(static_cast<char>(next()));
        // The characters come NUL-terminated: they end at the first NUL.
        in.on_key(code, down, flags, chars.c_str());
        break;
      }
      case 1: {
        const std::uint16_t code = next();
        in.on_flags(code, flags_of(next(), next()));
        break;
      }
      case 2: in.release_modifiers_for_clipboard(); break;
      default: in.on_focus_lost(); break;
    }
  }
  in.on_focus_lost();
  if (!pressed.empty() || !in.held_keys().empty()) std::abort();
  return 0;
}
