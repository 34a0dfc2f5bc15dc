/*
 * Answers two questions about a pasteboard pointer that may be null.
 */
#include "platform/pasteboard.h"

namespace qs::platform {

Result<bool> pasteboard_file_urls(Pasteboard* pasteboard) {
  if (!pasteboard) return fail(std::string(kPasteboardUnavailableText));
  auto types = pasteboard->types();
  // A failed type listing counts as holding no files, so only a null pasteboard gives an error.
  if (!types) return false;
  for (auto wanted : {pasteboard_type::kFileUrl, pasteboard_type::kFilenames, pasteboard_type::kFinderNode})
    for (const auto& t : *types)
      if (t == wanted) return true;
  return false;
}

std::int64_t pasteboard_change_count(Pasteboard* pasteboard) { return pasteboard ? pasteboard->change_count() : 0; }

}  // namespace qs::platform
