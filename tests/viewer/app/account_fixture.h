// A viewer account set up against the loopback account stand-in with its app
// routes: a credential store in memory, a temporary app folder, a fixed
// computer name.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/http_client.h"
#include "platform/fake/computer_name.h"
#include "platform/fake/credential_store.h"
#include "tests/support/temp_folder.h"
#include "tools/local-services/app_account.h"
#include "viewer/app/account.h"

namespace qs::viewer::account {

// Starts a service for each test and points the account code at it. Derived tests can change the
// routes through options() or call configure_with again with another address.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = local_services::AccountService::start();
    ASSERT_TRUE(started);
    service = std::move(*started);
    // The routes are built on the running service, so it has to start first. options() is called
    // here and not in a constructor, so an override in a derived class takes effect.
    app = std::make_unique<local_services::AppAccount>(*service, options());
    configure_with(service->base_url());
  }
  // Puts the default setup back, so that the store and folder of this test are not used by the
  // next one.
  void TearDown() override { configure(default_setup()); }

  virtual local_services::AppAccountOptions options() { return {}; }

  void configure_with(std::string base) {
    account::Setup s;
    s.service = std::move(base);
    s.credentials = store;
    s.computer_name = name;
    std::string root = folder.path("Quillstone");
    // The path is captured by value, so the function does not depend on the fixture or on the
    // local string.
    s.app_folder = [root] { return std::optional<std::string>(root); };
    configure(std::move(s));
  }

  // The defaults describe an unlocked Mac that is online, so a test names only what it cares
  // about.
  static local_services::AppComputer pc(std::string id, std::string name, std::string platform = "macos",
                                        bool online = true, std::optional<std::string> last_seen = std::nullopt,
                                        bool locked = false) {
    local_services::AppComputer c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.platform = std::move(platform);
    c.online = online;
    c.last_seen_at = std::move(last_seen);
    c.locked = locked;
    return c;
  }

  // The browser: opens the sign-in page and returns the callback link the
  // signed-in page sends it on to.
  static std::string browse(const std::string& page) {
    auto client = http::Client::create({});
    EXPECT_TRUE(client);
    // The checks here use EXPECT with an early return because ASSERT works only in functions that
    // return void. After a failure the caller gets an empty link.
    if (!client) return {};
    http::Request req;
    req.url = page;
    auto reply = client->send(req);
    EXPECT_TRUE(reply);
    if (!reply) return {};
    // Another status marks the test as failed, but the body is still returned.
    EXPECT_EQ(reply->status, 200);
    return reply->body;
  }

  // Reads the store directly, past the account code, so a test can see what was really saved.
  std::optional<std::string> stored() const { return store->secret(kCredentialService, kCredentialAccount); }
  void store_token(const std::string& t) { store->set_secret(kCredentialService, kCredentialAccount, t); }

  TempFolder folder;
  std::shared_ptr<platform::fake::MemoryCredentialStore> store =
      std::make_shared<platform::fake::MemoryCredentialStore>();
  std::shared_ptr<platform::fake::FixedComputerName> name =
      std::make_shared<platform::fake::FixedComputerName>(std::string("Ann's Desk"));
  std::unique_ptr<local_services::AccountService> service;
  // Declared after the service, so it is destroyed before the service it refers to.
  std::unique_ptr<local_services::AppAccount> app;
};

}  // namespace qs::viewer::account
