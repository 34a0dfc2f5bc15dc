// The host's side of the controller socket to the menu-bar app: the
// frame, acknowledgement and report codec is the shared wire of
// protocol/pad.h (named here as the host's code knows it); the
// acknowledgement matching and `QUILLSTONE_PADS` are the host's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/pad.h"

namespace qs::host::gamepad {

using namespace qs::protocol::pad;

std::string_view kind_name(PadKind kind);

// Matches acknowledgements against the one awaited: acknowledgements of
// other sequences (earlier frames whose wait already failed) are skipped, at
// most 8 of them. `feed` gives the outcome once there is one: done, "macOS
// refused the controller (code N)", or "no answer from the Quillstone app".
class AckMatcher {
 public:
  static constexpr int kMaxStale = 8;
  explicit AckMatcher(std::uint8_t awaited) : awaited_(awaited) {}
  std::optional<Result<void>> feed(const PadAck& ack);

 private:
  std::uint8_t awaited_;
  int stale_ = 0;
};

// `QUILLSTONE_PADS`: "fd:N" names the socket's descriptor (N a decimal
// 32-bit number, optional sign, not negative); everything else is an error
// whose text says why controllers cannot work. `value` is nullopt when the
// variable is unset or not valid UTF-8.
Result<int> pads_env(std::optional<std::string_view> value);
// The current process's `QUILLSTONE_PADS` for `pads_env`.
std::optional<std::string> pads_env_value();

}  // namespace qs::host::gamepad
