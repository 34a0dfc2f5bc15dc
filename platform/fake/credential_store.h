// A credential store in memory for tests: items by service and account,
// with switches that make opening the store, writing or removing fail, and
// a count of the writes.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "platform/credential_store.h"

namespace qs::platform::fake {

class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::unique_ptr<CredentialItem>> item(std::string_view service, std::string_view account) override;

  // The secret held for the item, if any.
  std::optional<std::string> secret(std::string_view service, std::string_view account) const;
  void set_secret(std::string_view service, std::string_view account, std::string secret);

  void fail_open(bool on);
  void fail_write(bool on);
  void fail_remove(bool on);
  int writes() const;

  struct State {
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::string> items;
    bool fail_open = false;
    bool fail_write = false;
    bool fail_remove = false;
    int writes = 0;
  };

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qs::platform::fake
