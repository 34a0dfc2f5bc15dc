// The account service calls against the loopback stand-in.
#include <gtest/gtest.h>

#include <memory>

#include "host/account/account_api.h"
#include "host/account/removed.h"
#include "tools/local-services/account_service.h"

namespace qs::host::account {
namespace {

using local_services::AccountService;
using local_services::ScriptedReply;
using namespace std::chrono_literals;

// Holds the optional parts, realtime and accountEmail, and an unknown key "extra" that the reader
// must pass over.
constexpr std::string_view kPairReply =
    R"({"deviceId":"d1","deviceName":"Studio","agentToken":"tok","signalingChannel":"ch",)"
    R"("realtime":{"url":"wss://rt.example","anonKey":"k"},"accountEmail":"a@example.com","extra":[1,{"x":null}]})";

// Each test gets its own service on the loopback interface. A test scripts the reply for a route,
// makes the call through a client, then looks at the requests the service recorded. A failed start
// in SetUp is fatal, so the test body does not run with a null service.
class AccountCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AccountService::start();
    ASSERT_TRUE(started) << started.error().to_string();
    service = std::move(*started);
  }

  Client client(std::chrono::milliseconds timeout = 5s) {
    // The added slash checks that joining does not double it: the request target seen later is
    // "/api/agent/pair".
    auto c = Client::create(service->base_url() + "/", timeout);
    EXPECT_TRUE(c);
    return *c;
  }

  void reply_to(std::string_view route, ScriptedReply reply) {
    service->set_reply("POST", std::string(route), std::move(reply));
  }

  // Marks a copy of the reply to have its body cut at byte `at`, so a test can pair any status
  // with an incomplete body.
  static ScriptedReply cut(ScriptedReply r, std::size_t at) {
    r.cut_body_at = at;
    return r;
  }

  std::unique_ptr<AccountService> service;
};

TEST_F(AccountCalls, PairSendsItsBodyAndReadsThePairing) {
  reply_to(kPairRoute, ScriptedReply::json(200, std::string(kPairReply)));
  // The code is trimmed and put in upper case before it is sent: " ab12cd\n" goes out as "AB12CD".
  auto r = pair(client(), " ab12cd\n", {1920, 1080});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->device_id, "d1");
  EXPECT_EQ(r->account_email, "a@example.com");
  ASSERT_TRUE(r->realtime);
  EXPECT_EQ(r->realtime->anon_key, "k");
  EXPECT_EQ(r->pairing().agent_token, "tok");

  auto seen = service->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/agent/pair");
  EXPECT_EQ(seen[0].body,
            R"({"code":"AB12CD","agentVersion":"0.1.87-macos","resolution":"1920x1080","platform":"macos"})");
  EXPECT_EQ(seen[0].header("user-agent"), "quillstone-host/0.1.87-macos");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // The token comes only with the reply to this call, so the request carries none.
  EXPECT_FALSE(seen[0].header("authorization"));
}

TEST_F(AccountCalls, InvalidCodeSendsNothing) {
  auto r = pair(client(), "ab-12c", {1920, 1080});
  ASSERT_FALSE(r);
  // The code is refused before any request is made, which the empty request list below confirms.
  EXPECT_EQ(r.error().reason, "invalid-code");
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(AccountCalls, PairAndLinkOutcomes) {
  // The same reply is given to both calls because they read failures differently. pair goes by the
  // status alone, with 404 as "unknown-code" and the rest as "server", while link can take the
  // reason and text from the body.
  struct Case {
    const char* what;
    ScriptedReply reply;
    const char* pair_reason;
    const char* link_reason;
    const char* link_text;  // nullptr: the reason's standard text
  };
  // In the 409 row, link trims "  state-mismatch " and " Start again. \n" before use. It needs
  // both fields: an empty reason or a missing error falls back to "server". The 404 with a cut
  // body is still "unknown-code" for pair, since the status has already decided.
  const Case cases[] = {
      {"200, not JSON", ScriptedReply::text(200, "hello"), "server", "server", nullptr},
      {"200, missing agentToken",
       ScriptedReply::json(200, R"({"deviceId":"d","deviceName":"n","signalingChannel":"c"})"), "server", "server",
       nullptr},
      {"200, body cut short", cut(ScriptedReply::json(200, std::string(kPairReply)), 20), "server", "server", nullptr},
      {"404, HTML", ScriptedReply::html(404, "<html><body>Not here</body></html>"), "unknown-code", "server",
       nullptr},
      {"404, body cut short", cut(ScriptedReply::json(404, R"({"reason":"x","error":"y"})"), 5), "unknown-code",
       "server", nullptr},
      {"409, error body", ScriptedReply::json(409, R"({"reason":"  state-mismatch ","error":" Start again. \n"})"),
       "server", "state-mismatch", "Start again."},
      {"400, empty reason", ScriptedReply::json(400, R"({"reason":"","error":"Text."})"), "server", "server", nullptr},
      {"400, no error", ScriptedReply::json(400, R"({"reason":"bad"})"), "server", "server", nullptr},
      {"500, empty", ScriptedReply::text(500, ""), "server", "server", nullptr},
      {"302 to elsewhere", ScriptedReply::text(302, ""), "server", "server", nullptr},
  };
  for (const auto& c : cases) {
    // Setting a reply again for the same route replaces the last one, so one service can serve the
    // whole table.
    reply_to(kPairRoute, c.reply);
    reply_to(kLinkRoute, c.reply);
    auto p = pair(client(), "AB12CD", {1, 1});
    ASSERT_FALSE(p) << c.what;
    EXPECT_EQ(p.error().reason, c.pair_reason) << c.what;
    auto l = link(client(), "code", "verifier", {1, 1});
    ASSERT_FALSE(l) << c.what;
    EXPECT_EQ(l.error().reason, c.link_reason) << c.what;
    if (c.link_text) {
      EXPECT_EQ(l.error().text, c.link_text) << c.what;
    }
  }
}

TEST_F(AccountCalls, LinkSendsCodeAndVerifier) {
  // The reply may also be a plain array with the fields in order. This one stops after the
  // channel, so realtime and the email stay empty.
  reply_to(kLinkRoute, ScriptedReply::json(200, R"(["d1","n","tok","ch"])"));
  auto r = link(client(), "c0de", "v\"er", {2560, 1440});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(r->realtime);
  EXPECT_FALSE(r->account_email);
  // The quote inside the verifier must arrive escaped, or the body would not be valid JSON.
  EXPECT_EQ(service->requests().at(0).body,
            R"({"code":"c0de","verifier":"v\"er","agentVersion":"0.1.87-macos","resolution":"2560x1440","platform":"macos"})");
}

TEST_F(AccountCalls, UnreachableServiceIsANetworkFailure) {
  // Nothing listens on this port, so connecting fails without waiting for a time-out.
  auto port = local_services::closed_loopback_port();
  ASSERT_TRUE(port);
  auto down = Client::create("http://127.0.0.1:" + std::to_string(*port));
  ASSERT_TRUE(down);
  EXPECT_EQ(pair(*down, "AB12CD", {1, 1}).error().reason, "network");
  EXPECT_EQ(link(*down, "c", "v", {1, 1}).error().reason, "network");
  // unlink answers only true or false, so an unreachable service looks the same as a refusal.
  EXPECT_FALSE(unlink(*down, "tok", "d1"));

  ScriptedReply silent;
  silent.silent = true;
  reply_to(kPairRoute, silent);
  // The short limit replaces the fixture's default of 5 seconds, so the silent service is given up
  // on quickly and counted as a network failure too.
  auto r = pair(client(200ms), "AB12CD", {1, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "network");
}

TEST_F(AccountCalls, PlainHttpToAnotherHostIsRefused) {
  // Creating the client succeeds; the refusal comes with each call. The address is from a range
  // reserved for documentation.
  auto remote = Client::create("http://192.0.2.10");
  ASSERT_TRUE(remote);
  auto r = pair_call(*remote, "AB12CD", {1, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ServiceFailure::Kind::Unreachable);
  auto beat = heartbeat(*remote, "secret-token", HeartbeatRequest{"d1", {}, false});
  ASSERT_FALSE(beat);
  // The error text must not contain the token, since errors get printed and logged.
  EXPECT_EQ(beat.error().to_string().find("secret-token"), std::string::npos);
}

TEST_F(AccountCalls, HeartbeatOutcomes) {
  HeartbeatRequest request{"d1", local::reachability::Reachability::initial(), true};

  reply_to(kHeartbeatRoute, ScriptedReply::json(200, R"({"ok":true})"));
  auto ok = heartbeat(client(), "tok", request);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_TRUE(ok->ok);
  // The reply has no nextInSeconds, so the default of 20 applies.
  EXPECT_EQ(ok->next_in_seconds, 20u);
  EXPECT_EQ(next_beat_after(*ok).count(), 20);
  auto seen = service->requests_to(kHeartbeatRoute);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].body, heartbeat_request_body(request));

  reply_to(kHeartbeatRoute, ScriptedReply::json(200, R"({"ok":true,"nextInSeconds":2,"accountEmail":"a@b"})"));
  ok = heartbeat(client(), "tok", request);
  ASSERT_TRUE(ok);
  // The service asked for 2 seconds, but next_beat_after does not go below 5.
  EXPECT_EQ(next_beat_after(*ok).count(), 5);
  EXPECT_EQ(ok->account_email, "a@b");

  // nextInSeconds may be left out, but when present it must be a whole, non-negative number; null
  // does not count as left out. A missing or repeated "ok" also fails. None of these may be taken
  // for a removed device, because the service never said so.
  for (const char* body : {R"({"ok":true,"nextInSeconds":1.5})", R"({"ok":true,"nextInSeconds":-1})",
                           R"({"ok":true,"nextInSeconds":null})", R"({"nextInSeconds":20})", "not json",
                           R"({"ok":true,"ok":true})"}) {
    reply_to(kHeartbeatRoute, ScriptedReply::json(200, body));
    auto r = heartbeat(client(), "tok", request);
    ASSERT_FALSE(r) << body;
    EXPECT_FALSE(holds_removed(r.error())) << body;
  }

  // The status 403 alone means the device was removed, even with a body that says "ok" is true.
  reply_to(kHeartbeatRoute, ScriptedReply::json(403, R"({"ok":true})"));
  auto removed = heartbeat(client(), "tok", request);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(holds_removed(removed.error()));

  // Not even 401 counts as removal. The status number has to show in the error text.
  for (int status : {401, 500}) {
    reply_to(kHeartbeatRoute, ScriptedReply::json(status, "{}"));
    auto r = heartbeat(client(), "tok", request);
    ASSERT_FALSE(r);
    EXPECT_FALSE(holds_removed(r.error()));
    EXPECT_NE(r.error().to_string().find(std::to_string(status)), std::string::npos);
  }

  // Cut after 8 bytes, the body is {"ok":tr, so a status of 200 is not enough without a complete
  // body.
  reply_to(kHeartbeatRoute, cut(ScriptedReply::json(200, R"({"ok":true,"nextInSeconds":30})"), 8));
  EXPECT_FALSE(heartbeat(client(), "tok", request));
}

TEST_F(AccountCalls, HeartbeatRefusesATokenWithALineBreak) {
  // Sent as it is, the line break would end the authorization header and begin another. The call
  // fails before anything is sent, and the error does not repeat the token.
  auto r = heartbeat(client(), "tok\r\nX-Injected: 1", HeartbeatRequest{"d1", {}, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().find("Injected"), std::string::npos);
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(AccountCalls, UnlinkOutcomes) {
  struct Case {
    ScriptedReply reply;
    bool removed;
  };
  // Removal is confirmed by a 200 with a body of valid JSON, whatever its shape, or by a 403 with
  // any body, since the device is then gone already. An empty, cut or plain-text 200 proves
  // nothing, and a 404 does not count either.
  const Case cases[] = {
      {ScriptedReply::json(200, "{}"), true},
      {ScriptedReply::json(200, "[1,2]"), true},
      {ScriptedReply::json(403, "<html>forbidden</html>"), true},
      {ScriptedReply::text(200, "done"), false},
      {ScriptedReply::json(200, ""), false},
      {cut(ScriptedReply::json(200, R"({"ok":true})"), 3), false},
      {ScriptedReply::json(404, "{}"), false},
      {ScriptedReply::json(500, "{}"), false},
  };
  for (const auto& c : cases) {
    reply_to(kUnlinkRoute, c.reply);
    EXPECT_EQ(unlink(client(), "tok", "d1"), c.removed) << c.reply.status << " " << c.reply.body;
  }
  auto seen = service->requests_to(kUnlinkRoute);
  // By now every row has added a request. They are all built from the same arguments, so looking
  // at the first is enough.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].body, R"({"deviceId":"d1"})");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
}

}  // namespace
}  // namespace qs::host::account
