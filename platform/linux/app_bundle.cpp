/*
 * Works out the bundle root once, at construction, from the executable's own path; the version is
 * read from disk on each call.
 */
#include "platform/linux/app_bundle.h"

#include "base/files.h"
#include "base/process.h"

namespace qs::platform::linux_impl {

ExecutableBundle::ExecutableBundle() {
  auto exe = current_executable();
  std::string folder = exe ? parent_folder(*exe) : std::string(".");
  constexpr std::string_view kInside = "/Contents/MacOS";
  // The strict size test keeps the root from becoming empty: a folder that is exactly
  // "/Contents/MacOS" is kept whole.
  if (folder.size() > kInside.size() && folder.ends_with(kInside))
    root_ = folder.substr(0, folder.size() - kInside.size());
  else
    root_ = folder;
}

std::string ExecutableBundle::short_version() const {
  auto text = read_whole_file(root_ + "/Contents/version", 4096);
  if (!text) return {};
  std::string line = text->substr(0, text->find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace qs::platform::linux_impl
