// A temporary folder for one test, removed with everything in it.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qs {

// Creates a uniquely named folder under the system's temporary directory and deletes the whole
// tree when the object goes out of scope. Tests build file names with `path`, which only joins
// strings, so subfolders have to be made before anything is written into them. The free functions
// below work on such full paths: bytes go in and out unchanged, and permission bits can be
// checked. Copying is disabled because two owners would both remove the same folder.
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qs-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made) root_ = made;
  }
  ~TempFolder() {
    std::error_code ec;
    // Restore search permission where a test took it away.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Runs before `increment` steps into this folder, so a subfolder left at mode 0 can be
      // opened and its contents reached.
      if (it->is_directory(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                             std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline unsigned mode_of(const std::string& path) {
  struct stat st {};
  // A path that cannot be examined gives 0.
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100600 becomes
  // 0600.
  return st.st_mode & 07777;
}

}  // namespace qs
