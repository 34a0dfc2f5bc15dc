/*
 * Keeps test secrets in one map keyed by service and account, guarded by the mutex in a shared
 * State. The store hands out item handles that hold the same State, so a write through one handle
 * shows up in the store and in every other handle for that key. The failure switches live there
 * too, and each one is checked at the moment of the call, so flipping one also affects handles
 * opened earlier.
 */
#include "platform/fake/credential_store.h"

namespace qs::platform::fake {
namespace {

class MemoryItem final : public CredentialItem {
 public:
  MemoryItem(std::shared_ptr<MemoryCredentialStore::State> state, std::pair<std::string, std::string> key)
      : state_(std::move(state)), key_(std::move(key)) {}

  Result<std::optional<std::string>> read() override {
    std::lock_guard lock(state_->mutex);
    auto it = state_->items.find(key_);
    // A missing item is a success that holds an empty optional, not an error.
    if (it == state_->items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> write(std::string_view secret) override {
    std::lock_guard lock(state_->mutex);
    // A refused write leaves the old secret and the write count as they were.
    if (state_->fail_write) return fail("the fake store refuses writes");
    state_->items[key_] = std::string(secret);
    ++state_->writes;
    return {};
  }
  Result<void> remove() override {
    std::lock_guard lock(state_->mutex);
    if (state_->fail_remove) return fail("the fake store refuses removals");
    // Erasing a key that is not there does nothing, so removing twice succeeds.
    state_->items.erase(key_);
    return {};
  }

 private:
  std::shared_ptr<MemoryCredentialStore::State> state_;
  std::pair<std::string, std::string> key_;
};

}  // namespace

Result<std::unique_ptr<CredentialItem>> MemoryCredentialStore::item(std::string_view service,
                                                                    std::string_view account) {
  std::lock_guard lock(state_->mutex);
  if (state_->fail_open) return fail("the fake store is locked");
  // Opening an item adds nothing to the map; the entry appears with the first write.
  return std::unique_ptr<CredentialItem>(
      std::make_unique<MemoryItem>(state_, std::pair{std::string(service), std::string(account)}));
}

std::optional<std::string> MemoryCredentialStore::secret(std::string_view service, std::string_view account) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->items.find({std::string(service), std::string(account)});
  if (it == state_->items.end()) return std::nullopt;
  return it->second;
}

// Goes straight to the map, past the write switch and without raising the count, so a test can
// seed a secret and still count only writes made through items.
void MemoryCredentialStore::set_secret(std::string_view service, std::string_view account, std::string secret) {
  std::lock_guard lock(state_->mutex);
  state_->items[{std::string(service), std::string(account)}] = std::move(secret);
}

void MemoryCredentialStore::fail_open(bool on) { std::lock_guard lock(state_->mutex); state_->fail_open = on; }
void MemoryCredentialStore::fail_write(bool on) { std::lock_guard lock(state_->mutex); state_->fail_write = on; }
void MemoryCredentialStore::fail_remove(bool on) { std::lock_guard lock(state_->mutex); state_->fail_remove = on; }
int MemoryCredentialStore::writes() const { std::lock_guard lock(state_->mutex); return state_->writes; }

}  // namespace qs::platform::fake
