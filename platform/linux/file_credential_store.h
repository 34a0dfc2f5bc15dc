// The credential store on Linux: one file per item, named by its service and
// account, holding the secret and nothing else. The folder is the user's own
// (0700, made private when group or others could enter it); the files are
// 0600 and replaced by a private atomic write, so a reader never sees half a
// secret. A file or folder that belongs to another user is refused.
#pragma once

#include <string>

#include "platform/credential_store.h"

namespace qs::platform::linux_impl {

class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::string folder) : folder_(std::move(folder)) {}
  Result<std::unique_ptr<CredentialItem>> item(std::string_view service, std::string_view account) override;

  // The item's file name: service and account, form-encoded, joined by "@"
  // (which the encoding never leaves bare, so no two items share a file).
  static std::string file_name(std::string_view service, std::string_view account);

 private:
  std::string folder_;
};

}  // namespace qs::platform::linux_impl
