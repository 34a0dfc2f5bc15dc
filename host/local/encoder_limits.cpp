/*
 * Loads and stores the encoder load limits as JSON text, turning a parse failure or a foreign
 * version into an empty list rather than an error.
 */
#include "host/local/encoder_limits.h"

#include "base/files.h"
#include "host/local/config.h"
#include "program/process.h"

namespace qs::host::local {

Result<std::vector<Limit>> read_limits(protocol::JsonReader& reader) { return reader.read<std::vector<Limit>>(); }

}  // namespace qs::host::local

namespace qs::host::local {
namespace {

// The top level of encoder-limits.json as the loader reads it: an object
// (other keys skipped) or the array [version, limits].
struct LimitsFile {
  std::uint32_t version = 0;
  std::vector<Limit> limits;

  static constexpr auto json_shape() {
    using namespace protocol::shape;
    // A file without a version reads as 0, which differs from kLimitsVersion (2), so
    // limits_from_text drops its limits.
    return record("Limits", defaulted("version", &LimitsFile::version, 0u),
                  defaulted("limits", &LimitsFile::limits));
  }
};

}  // namespace

std::string limits_text(const Limits& limits) {
  std::string out;
  protocol::write_compact(out, limits);
  return out;
}

std::vector<Limit> limits_from_text(std::string_view text) {
  auto file = protocol::read_text<LimitsFile>(text);
  if (!file || file->version != kLimitsVersion) return {};
  return std::move(file->limits);
}

StoredLimits read_stored_limits() {
  StoredLimits out;
  // Returns before path is set, so a synthetic run neither reads stored limits nor names a file to
  // save to.
  if (synthetic_capture_on()) return out;
  auto folder = config::folder();
  if (!folder) return out;
  // Set before the read, so a missing or unreadable file still leaves a place to save to.
  out.path = join_path(*folder, "encoder-limits.json");
  auto text = read_whole_file(*out.path);
  if (!text) return out;
  out.limits = limits_from_text(*text);
  return out;
}

}  // namespace qs::host::local
