// One beat through the real service client against the account-service
// stand-in: the request, the reply record, removal, and a service that never
// answers (the client's time-out ends the beat, so later beats still come).
#include <gtest/gtest.h>

#include "host/agent/agent.h"
#include "host/account/removed.h"
#include "tools/local-services/account_service.h"

namespace qs::host::agent {
namespace {

using local_services::AccountService;
using local_services::ScriptedReply;
using namespace std::chrono_literals;

constexpr std::string_view kRoute = "/api/agent/heartbeat";

class Beat : public ::testing::Test {
 protected:
  void SetUp() override { svc_ = std::move(*AccountService::start()); }
  // The time-out is a parameter so that the test of a silent service can fail quickly; the other
  // tests keep the generous default. The account flag ends up as the last field of the request
  // body.
  Result<account::HeartbeatResponse> beat(std::chrono::milliseconds timeout = 15000ms, bool account = true) {
    auto client = account::Client::create(svc_->base_url(), timeout);
    EXPECT_TRUE(client);
    // The initial reachability is what puts the state "unknown", the null address and a check time
    // of 0 into the body expected below.
    HeartbeatInput in{std::make_shared<const account::Client>(std::move(*client)),
                      local::Pairing{"dev-1", "Mac", "tok-1", "chan", std::nullopt},
                      local::reachability::Reachability::initial(), account};
    return rt_.block_on(heartbeat(std::move(in)));
  }
  Runtime rt_{1};
  std::unique_ptr<AccountService> svc_;
};

TEST_F(Beat, SendsTheBodyAndReadsTheReply) {
  svc_->set_reply("POST", std::string(kRoute),
                  ScriptedReply::json(200, R"({"ok":true,"nextInSeconds":7,"accountEmail":"a@b.c"})"));
  auto r = beat();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (account::HeartbeatResponse{true, 7, std::string("a@b.c")}));
  const auto seen = svc_->requests_to(kRoute);
  // One beat makes exactly one request, so a hidden retry would fail here.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-1");
  // Compares the body as text, which fixes the order of the keys and requires absent values to be
  // written as null rather than left out.
  EXPECT_EQ(seen[0].body,
            R"({"deviceId":"dev-1","agentVersion":"0.1.87-macos","reachability":{"state":"unknown","method":null,)"
            R"("publicAddress":null,"port":47821,"ipv6":false,"doubleNat":null,"checkedAtMs":0},)"
            R"("maxNextInSeconds":60,"account":true})");
}

// One scripted reply and whether its error must count as removal. The name becomes part of the
// test's name, so it has to be unique and made of letters, digits and underscores.
struct Outcome {
  std::string name;
  ScriptedReply reply;
  bool removed;
};
class BeatOutcomes : public Beat, public ::testing::WithParamInterface<Outcome> {};

// Every reply here must give an error, but only the 403 may be read as removal; mistaking a
// passing fault for removal would be a different outcome for the host.
TEST_P(BeatOutcomes, AreErrorsOrTheRemoval) {
  svc_->set_reply("POST", std::string(kRoute), GetParam().reply);
  auto r = beat();
  ASSERT_FALSE(r);
  EXPECT_EQ(account::holds_removed(r.error()), GetParam().removed) << r.error().to_string();
}
// The 403 has an unparsable body, so the status alone must decide removal. The 500 carries
// "ok":true, which must not rescue it. An interval of -1 is valid JSON but still refused, and a
// reply without "ok" is refused even though its interval is good.
INSTANTIATE_TEST_SUITE_P(
    Replies, BeatOutcomes,
    ::testing::Values(Outcome{"forbidden", ScriptedReply::json(403, "not even json"), true},
                      Outcome{"server_error", ScriptedReply::json(500, R"({"ok":true})"), false},
                      Outcome{"not_json", ScriptedReply::text(200, "<html>"), false},
                      Outcome{"negative_interval", ScriptedReply::json(200, R"({"ok":true,"nextInSeconds":-1})"), false},
                      Outcome{"no_ok", ScriptedReply::json(200, R"({"nextInSeconds":5})"), false}),
    [](const auto& info) { return info.param.name; });

// The service accepts the beat but stays silent, so the client's 300 ms limit has to end it. The
// error must not look like removal.
TEST_F(Beat, AServiceThatNeverAnswersEndsTheBeatAtTheTimeOut) {
  ScriptedReply hang;
  hang.silent = true;
  svc_->set_reply("POST", std::string(kRoute), hang);
  auto r = beat(300ms);
  ASSERT_FALSE(r);
  EXPECT_FALSE(account::holds_removed(r.error()));
}

}  // namespace
}  // namespace qs::host::agent
