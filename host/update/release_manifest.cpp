/*
 * Turns a manifest body into the one release entry meant for this platform. read_manifest checks
 * the top-level version and the file list, picks the entry whose platform equals kPlatform and
 * deserializes only that one; a failure at any of these steps gives the same manifest failure.
 */
#include "host/update/release.h"

namespace qs::host::update {

Result<Entry> Entry::deserialize_value(const protocol::JsonValue& value) { return protocol::read_value<Entry>(value); }

Result<std::optional<Entry>> Entry::deserialize(protocol::JsonReader& reader) {
  return reader.read<std::optional<Entry>>();
}

Result<Entry, account::CallFailure> read_manifest(std::string_view body,
                                              const std::function<bool(std::string_view)>& version_parses) {
  auto parsed = protocol::parse_value(body);
  if (!parsed || !parsed->is_object()) return unexpected(manifest_failure());
  const protocol::JsonValue& manifest = *parsed;
  auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string() ||
      !version_parses(version->get_ref<const std::string&>()))
    return unexpected(manifest_failure());
  auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_array() || files->empty()) return unexpected(manifest_failure());

  const protocol::JsonValue* match = nullptr;
  for (const auto& file : *files) {
    // Entries that are no objects or lack a text platform are passed over, so they do not spoil
    // the manifest for this platform.
    if (!file.is_object()) continue;
    auto platform = file.find("platform");
    if (platform == file.end() || !platform->is_string()) continue;
    if (platform->get_ref<const std::string&>() != kPlatform) continue;
    if (match) return unexpected(manifest_failure());  // a second entry for this platform
    // Points into parsed, which lives until the function returns; the loop goes on so that a
    // duplicate is still found.
    match = &file;
  }
  if (!match) return unexpected(manifest_failure());
  auto entry = Entry::deserialize_value(*match);
  if (!entry) return unexpected(manifest_failure());
  return std::move(*entry);
}

}  // namespace qs::host::update
