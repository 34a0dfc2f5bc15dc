// Keyboard injection: the viewer's DOM key codes map onto the host's virtual
// key codes by physical position (the host's layout decides the character);
// codes outside the table fall back to typing their `key` text. Also the
// clipboard shortcut and the release of held keys. Runs on the input thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "host/input/state.h"

namespace qs::host::input {

// The table (109 codes), then a single printable character of `key`.
std::optional<MappedKey> key_from_code(std::string_view code, std::string_view key);

Result<void> key_event(InjectorState& s, const MappedKey& key, bool press);

// `kd`, `ku` (lengths already checked by the caller).
Result<void> key_down(InjectorState& s, std::string_view code, std::string_view key);
Result<void> key_up(InjectorState& s, std::string_view code, std::string_view key);

// Releases every held key, ignoring errors, and empties the table.
void release_held_keys(InjectorState& s);

// Releases all held input: keys, buttons, pointer caches.
void reset_input_state(InjectorState& s);

// Command+C (copy) or Command+V, after releasing everything the viewer holds.
Result<void> press_clipboard_shortcut(InjectorState& s, bool copy);

}  // namespace qs::host::input
