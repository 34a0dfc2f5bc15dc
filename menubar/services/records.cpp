/*
 * Parses the host agent's JSON texts into their records and works out the percentage of a
 * download.
 */
#include "menubar/services/records.h"

#include <cmath>

namespace qs::menubar {

std::optional<int> DownloadProgress::percent() const {
  if (!total || *total <= 0 || !std::isfinite(*total) || !std::isfinite(received)) return std::nullopt;
  const double share = std::floor(received / *total * 100.0);
  // Both bounds are applied before the cast, because converting an out-of-range double to int is
  // undefined. 50 of 200 gives 25, and 300 of 200 gives 100.
  if (!(share > 0)) return 0;
  if (share > 100) return 100;
  return static_cast<int>(share);
}

Result<HostReply> read_host_reply(std::string_view text) { return protocol::read_text<HostReply>(text); }
Result<HostStatus> read_host_status(std::string_view text) { return protocol::read_text<HostStatus>(text); }
Result<RuntimeStatus> read_runtime_status(std::string_view text) { return protocol::read_text<RuntimeStatus>(text); }
Result<UpdateLine> read_update_line(std::string_view text) { return protocol::read_text<UpdateLine>(text); }

}  // namespace qs::menubar
