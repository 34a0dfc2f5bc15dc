/*
 * Reads a versioned list of encoder limits from a JSON file in the configuration folder and gives
 * callers handles to one shared copy; shared_limits runs load_limits once, which passes the file's
 * text to limits_from_text.
 */
#include "host/cli/encoder_limits.h"

#include "host/cli/config.h"
#include "base/files.h"
#include "program/process.h"
#include "protocol/json/wire.h"

namespace qs::encoder_load {
namespace {

// The top level of encoder-limits.json as the loader reads it: an object
// (other keys skipped) or the array [version, limits].
struct LimitsFile {
  std::uint32_t version = 0;
  std::vector<encoder::Limit> limits;

  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Limits", defaulted("version", &LimitsFile::version, 0u),
                  defaulted("limits", &LimitsFile::limits));
  }
};

}  // namespace

std::vector<encoder::Limit> limits_from_text(std::string_view text) {
  auto file = protocol::read_text<LimitsFile>(text);
  if (!file || file->version != kLimitsVersion) return {};
  return std::move(file->limits);
}

LoadedLimits load_limits() {
  LoadedLimits out;
  out.limits = std::make_shared<SharedLimits>();
  if (synthetic_capture_on()) return out;
  auto folder = config::folder();
  if (!folder) return out;
  // Set before the read, so a missing or unreadable file still leaves its path known.
  out.path = join_path(*folder, "encoder-limits.json");
  auto text = read_whole_file(*out.path);
  if (!text) return out;
  out.limits->value.limits = limits_from_text(*text);
  return out;
}

LoadedLimits shared_limits() {
  // A function-local static is initialised once, even with concurrent first callers; later file
  // edits go unseen.
  static const LoadedLimits loaded = load_limits();
  return loaded;
}

}  // namespace qs::encoder_load
