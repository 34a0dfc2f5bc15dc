/*
 * Supplies the controller kind's display name, the matching of acknowledgements to a request, and
 * the reading of the descriptor number from the environment. `pads_env_value` fetches the text and
 * `pads_env` turns such text into a number or a message for the user.
 */
#include "host/gamepad/pad.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/byte_order.h"
#include "base/env.h"
#include "base/utf8.h"

namespace qs::host::gamepad {

std::string_view kind_name(PadKind kind) { return kind == PadKind::PlayStation ? "DualShock 4" : "Xbox"; }

// An empty result means keep reading. Acknowledgements with another sequence are skipped but
// counted, and the one that brings the count to `kMaxStale` ends the wait with an error.
std::optional<Result<void>> AckMatcher::feed(const PadAck& ack) {
  if (ack.sequence == awaited_) {
    if (ack.status == 0) return Result<void>{};
    return Result<void>(fail(fmt::format("macOS refused the controller (code {})", ack.status)));
  }
  if (++stale_ >= kMaxStale) return Result<void>(fail("no answer from the Quillstone app"));
  return std::nullopt;
}

Result<int> pads_env(std::optional<std::string_view> value) {
  if (!value) return fail("controllers need the host started by the Quillstone app");
  if (*value == "unavailable:os") return fail("controllers need macOS 15 or later on this Mac");
  const auto unsupported = [] { return fail("this build of Quillstone has no controller support"); };
  constexpr std::string_view kPrefix = "fd:";
  if (!value->starts_with(kPrefix)) return unsupported();
  std::string_view digits = value->substr(kPrefix.size());
  bool negative = false;
  // from_chars takes no plus sign, so one sign is removed by hand and a second refused: "fd:+7"
  // gives 7, "fd:--7" fails.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return unsupported();
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Trailing characters are refused too, as in "fd:7x".
  if (ec != std::errc{} || end != digits.data() + digits.size()) return unsupported();
  if (negative) n = -n;
  if (n < 0 || n > std::numeric_limits<std::int32_t>::max()) return unsupported();
  return static_cast<int>(n);
}

std::optional<std::string> pads_env_value() {
  auto v = env_value("QUILLSTONE_PADS");
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace qs::host::gamepad
