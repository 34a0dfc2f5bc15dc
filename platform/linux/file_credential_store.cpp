/*
 * Keeps secrets as private files in one folder. `item` prepares the folder, then hands out an item
 * that holds just the path; the file itself is touched when that item is read, written or removed.
 * Failures come back as results, and a read gives out the text after the file's owner and mode
 * have passed.
 */
#include "platform/linux/file_credential_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/files.h"

namespace qs::platform::linux_impl {
namespace {

// A secret is a short token; a larger file is not one of ours.
constexpr std::uint64_t kMaxSecretBytes = 64 * 1024;

class FileItem final : public CredentialItem {
 public:
  explicit FileItem(std::string path) : path_(std::move(path)) {}

  Result<std::optional<std::string>> read() override {
    struct stat st {};
    auto text = read_whole_file(path_, kMaxSecretBytes, &st);
    if (!text) {
      // A file that does not exist is an empty answer, not a failure, so the caller can tell
      // "nothing stored" from a read that went wrong.
      if (text.error().missing) return std::optional<std::string>();
      return fail(text.error().error);
    }
    if (st.st_uid != ::geteuid()) return fail("the credential file belongs to another user");
    // The mask takes the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0.
    if ((st.st_mode & 077) != 0) return fail("other users can read or change the credential file");
    return std::optional<std::string>(std::move(*text));
  }

  Result<void> write(std::string_view secret) override { return write_private_file(path_, secret); }

  Result<void> remove() override {
    // An item already gone counts as removed.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(Error("could not remove", Error(errno_text(errno))));
    return {};
  }

 private:
  std::string path_;
};

// Creates the folder when missing and keeps it the user's own and private.
Result<void> prepare_folder(const std::string& folder) {
  QS_TRY(create_folders(folder, 0700));
  struct stat st {};
  // `lstat` does not follow a symbolic link, so a link in the folder's place fails the next test.
  if (::lstat(folder.c_str(), &st) != 0) return fail(Error("credential folder", Error(errno_text(errno))));
  if (!S_ISDIR(st.st_mode)) return fail("the credential folder is not a folder");
  if (st.st_uid != ::geteuid()) return fail("the credential folder belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return fail(Error("could not make the credential folder private", Error(errno_text(errno))));
  return {};
}

}  // namespace

std::string FileCredentialStore::file_name(std::string_view service, std::string_view account) {
  // Service "mail" with account "me@home" gives "mail@me%40home".
  return form_urlencode(service) + "@" + form_urlencode(account);
}

Result<std::unique_ptr<CredentialItem>> FileCredentialStore::item(std::string_view service,
                                                                  std::string_view account) {
  if (folder_.empty()) return fail("no folder for the credential store");
  QS_TRY(prepare_folder(folder_));
  return std::unique_ptr<CredentialItem>(std::make_unique<FileItem>(join_path(folder_, file_name(service, account))));
}

}  // namespace qs::platform::linux_impl
