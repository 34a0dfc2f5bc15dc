// Arbitrary JSON through the capabilities reader and the `RemoteFile` list
// reader: no crash, limits never above their defaults, at most 1,000 files.
#include <cstdlib>
#include <string_view>

#include "protocol/json/wire.h"
#include "viewer/exchange/types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qs::viewer::exchange;
  auto parsed = qs::protocol::parse_value(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const Capabilities c = read_capabilities(*parsed);
  const Limits d;
  if (c.version != 1 && c.version != 2) std::abort();
  if (c.limits.file_limit < 1 || c.limits.file_limit > d.file_limit) std::abort();
  if (c.limits.batch_limit < 1 || c.limits.batch_limit > d.batch_limit) std::abort();
  if (c.limits.batch_files < 1 || c.limits.batch_files > d.batch_files) std::abort();
  if (c.limits.text_limit < 1 || c.limits.text_limit > d.text_limit) std::abort();
  if (c.limits.image_limit < 1 || c.limits.image_limit > d.image_limit) std::abort();
  if (read_remote_files(std::string_view(reinterpret_cast<const char*>(data), size)).size() > 1000) std::abort();
  return 0;
}
