// The system credential store (a keychain generic-password item on macOS):
// one secret per item, named by a service and an account.
//
// On Linux (platform/linux/) each item is a 0600 file in a 0700 folder of the
// user, written privately and atomically; the fake (platform/fake/) keeps
// items in memory and lets tests make opening, writing or removing fail.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qs::platform {

// One item of the store, opened.
class CredentialItem {
 public:
  virtual ~CredentialItem() = default;
  // The item's secret; none when the item holds none.
  virtual Result<std::optional<std::string>> read() = 0;
  // Replaces the item's secret.
  virtual Result<void> write(std::string_view secret) = 0;
  // Deletes the item; deleting an item that holds nothing succeeds.
  virtual Result<void> remove() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Opens the item of `service` and `account`; fails when the store cannot
  // be used at all.
  virtual Result<std::unique_ptr<CredentialItem>> item(std::string_view service, std::string_view account) = 0;
};

}  // namespace qs::platform
