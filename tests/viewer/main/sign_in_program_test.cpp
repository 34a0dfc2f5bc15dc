// Browser sign-in and connect links through quillstone-client as a process,
// against the loopback account stand-in: the attempt is begun here (as the
// home window does), the browser's callback link reaches the program on
// standard input, and the program trades it for the token it stores. A
// connect link given with --link-stdin is then checked against the signed-in
// account (one more grant from the service); with --home-grant-stdin the
// service is not asked at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/clock.h"
#include "base/http_client.h"
#include "platform/fake/computer_name.h"
#include "platform/linux/file_credential_store.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"
#include "tools/local-services/app_account.h"
#include "viewer/app/account.h"
#include "viewer/app/grant.h"
#include "viewer/app/sign_in.h"

namespace qs::viewer::account {
namespace {

class SignInProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = local_services::AccountService::start();
    ASSERT_TRUE(started);
    service = std::move(*started);
    app = std::make_unique<local_services::AppAccount>(*service);
    local_services::AppComputer pc;
    pc.id = "pc-1";
    pc.name = "Desk";
    pc.platform = "linux";
    app->add_computer(pc);
    // The layout the program derives from HOME.
    account::Setup s;
    s.service = service->base_url();
    s.credentials = store;
    s.computer_name = std::make_shared<platform::fake::FixedComputerName>(std::string("Desk"));
    const std::string folder = app_folder;
    s.app_folder = [folder] { return std::optional<std::string>(folder); };
    configure(std::move(s));
  }
  void TearDown() override { configure(default_setup()); }

  ProgramResult client(std::vector<std::string> args, const std::string& input) {
    return run_program(QS_CLIENT_PROGRAM, args,
                       {{"HOME", home.root()},
                        {"NO_COLOR", "1"},
                        {"QUILLSTONE_API", service->base_url()},
                        {"DISPLAY", std::nullopt}},
                       input);
  }
  std::string callback_from_browser(const std::string& page) {
    auto http = http::Client::create({});
    EXPECT_TRUE(http);
    http::Request req;
    req.url = page;
    auto reply = http->send(req);
    EXPECT_TRUE(reply);
    return reply ? reply->body : std::string();
  }
  std::optional<std::string> stored() const {
    auto item = store->item(kCredentialService, kCredentialAccount);
    if (!item) return std::nullopt;
    auto secret = (*item)->read();
    return secret ? *secret : std::nullopt;
  }
  std::string log() const { return read_file(home.path("Library/Logs/Quillstone/client.log")); }

  TempFolder home;
  const std::string app_folder = home.path("Library/Application Support/Quillstone");
  std::shared_ptr<platform::linux_impl::FileCredentialStore> store =
      std::make_shared<platform::linux_impl::FileCredentialStore>(home.path(".local/share/quillstone/credentials"));
  std::unique_ptr<local_services::AccountService> service;
  std::unique_ptr<local_services::AppAccount> app;
};

TEST_F(SignInProgram, CallbackSignsInAndConnectLinksAreChecked) {
  auto page = begin("Desk");
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_TRUE(std::filesystem::exists(*pending_path()));
  const std::string callback = callback_from_browser(*page);
  ASSERT_TRUE(callback.starts_with("quillstone://signed-in?")) << callback;

  auto done = client({"--link-stdin"}, "  " + callback + "\r\n");
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(log().find("signed in: the home window lists the computers"), std::string::npos) << log();
  ASSERT_TRUE(stored());
  EXPECT_TRUE(stored()->starts_with("qsapp_"));
  EXPECT_FALSE(std::filesystem::exists(*pending_path()));
  // The token never reaches the log.
  EXPECT_EQ(log().find(*stored()), std::string::npos);

  // A connect link for a computer of this account.
  auto g = grant(*stored(), "pc-1");
  ASSERT_TRUE(g);
  const std::string link = grant::to_link(*g);
  const auto grants_before = service->requests_to(local_services::AppAccount::grant_path("pc-1")).size();
  auto checked = client({"--link-stdin"}, link + "\n");
  // Past the account check, the run reaches the window, which needs a
  // display this run does not have.
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.err.find("no display to open the window on"), std::string::npos) << checked.err;
  EXPECT_EQ(service->requests_to(local_services::AppAccount::grant_path("pc-1")).size(), grants_before + 1);
  EXPECT_EQ(log().find(g->ticket), std::string::npos);

  service->clear_requests();
  auto home_grant = client({"--home-grant-stdin"}, link + "\n");
  EXPECT_EQ(home_grant.status, 1);
  EXPECT_NE(home_grant.err.find("no display to open the window on"), std::string::npos);
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(SignInProgram, ACallbackWithoutAnAttemptFails) {
  auto page = begin("Desk");
  ASSERT_TRUE(page);
  const std::string callback = callback_from_browser(*page);
  cancel();
  auto r = client({"--link-stdin"}, callback + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Quillstone could not finish signing in: this sign-in was not started in this app"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(stored());
  EXPECT_TRUE(service->requests_to("/api/app/token").empty());
}

// Callbacks the program refuses: nothing is stored and the attempt stays
// for a correct callback.
struct RefusedCallback {
  const char* name;
  // Begins the attempt(s) and gives the callback link the program receives.
  std::function<std::string()> prepare;
  std::string alert;       // the sign-in alert's text after "signing in: "
  bool token_route_asked;  // the program got as far as the service
};

TEST_F(SignInProgram, RefusedCallbacksStoreNothingAndKeepTheAttempt) {
  std::string current_callback;
  const RefusedCallback cases[] = {
      {"begun 601 s ago",
       [&] {
         VirtualClock then(WallTime(std::chrono::system_clock::now() - std::chrono::seconds(601)));
         return callback_from_browser(*begin("Desk", then));
       },
       "this sign-in was not started in this app, or it took longer than ten minutes. Choose Sign in in "
       "Quillstone again",
       false},
      {"an unprefixed token",
       [&] {
         app->issue_unprefixed(true);
         return callback_from_browser(*begin("Desk"));
       },
       "the website did not send a sign-in", true},
      {"an earlier attempt",
       [&] {
         const std::string earlier = callback_from_browser(*begin("Desk"));
         current_callback = callback_from_browser(*begin("Desk"));
         return earlier;
       },
       "this sign-in belongs to another attempt. Choose Sign in in Quillstone again", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->clear_requests();
    const std::string callback = c.prepare();
    auto r = client({"--link-stdin"}, callback + "\n");
    app->issue_unprefixed(false);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Quillstone could not finish signing in: " + c.alert + ".\n"), std::string::npos) << r.err;
    EXPECT_EQ(service->requests_to("/api/app/token").empty(), !c.token_route_asked);
    EXPECT_FALSE(stored());
    EXPECT_TRUE(std::filesystem::exists(*pending_path()));
  }
  // The attempt that replaced the earlier one still finishes.
  auto done = client({"--link-stdin"}, current_callback + "\n");
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_TRUE(stored());
  EXPECT_FALSE(std::filesystem::exists(*pending_path()));
}

TEST_F(SignInProgram, AConnectLinkNeedsASignIn) {
  const std::string token = app->issue_token();
  auto g = grant(token, "pc-1");
  ASSERT_TRUE(g);
  auto r = client({"--link-stdin"}, grant::to_link(*g) + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Sign in to Quillstone before opening a connect link"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qs::viewer::account
