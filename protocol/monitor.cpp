#include "protocol/monitor.h"

namespace qs::protocol {

void MonitorInfo::serialize(std::string& out, bool& first, std::string_view key, std::span<const MonitorInfo> list) {
  if (!first) out.push_back(',');
  first = false;
  write_string(out, key);
  out.push_back(':');
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    write_compact(out, list[i]);
  }
  out.push_back(']');
}

// The list is buffered first, so that a record with too many elements is
// reported as an invalid length, as inside the `monitors` message.
Result<std::vector<MonitorInfo>> read_monitor_list(std::string_view text) {
  return read_buffered<std::vector<MonitorInfo>>(text);
}

Result<std::vector<MonitorInfo>> monitor_list_from_value(const JsonValue& value) {
  return read_value<std::vector<MonitorInfo>>(value);
}

}  // namespace qs::protocol
