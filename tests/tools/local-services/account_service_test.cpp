/*
 * Starts the account service on a local port and sends it real HTTP requests, to pin down which
 * scripted reply, handler or fallback answers each one. Every test starts a service of its own, so
 * routes, queues and recorded requests do not carry over.
 */
#include "tools/local-services/account_service.h"

#include <gtest/gtest.h>

#include "base/http_client.h"

namespace qs::local_services {
namespace {

// A failed send marks the test as failed and yields an empty reply, so the caller's checks still
// run.
http::Reply get(const AccountService& service, const std::string& path) {
  auto client = http::Client::create({});
  EXPECT_TRUE(client);
  http::Request request;
  request.url = service.base_url() + path;
  auto reply = client->send(request);
  EXPECT_TRUE(reply) << reply.error().to_string();
  return reply.value_or(http::Reply{});
}

TEST(AccountServiceStandIn, QueuedRepliesComeFirstThenTheStandingOne) {
  auto service = AccountService::start();
  ASSERT_TRUE(service);
  auto& s = **service;
  s.set_reply("GET", "/r", ScriptedReply::text(200, "standing"));
  s.queue_reply("GET", "/r", ScriptedReply::text(503, "first"));
  s.queue_reply("GET", "/r", ScriptedReply::text(500, "second"));
  EXPECT_EQ(get(s, "/r").body, "first");
  EXPECT_EQ(get(s, "/r").status, 500);
  EXPECT_EQ(get(s, "/r").body, "standing");
  EXPECT_EQ(get(s, "/r").body, "standing");
  EXPECT_EQ(s.requests_to("/r").size(), 4u);
}

TEST(AccountServiceStandIn, HandlerSeesTheRequestAndUnknownRoutesAre404) {
  auto service = AccountService::start();
  ASSERT_TRUE(service);
  auto& s = **service;
  s.set_handler("GET", "/echo", [](const RecordedRequest& r) { return ScriptedReply::text(200, r.target); });
  // The route is matched without the query, while the handler sees the target with it.
  EXPECT_EQ(get(s, "/echo?q=1").body, "/echo?q=1");
  auto missing = get(s, "/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("<html>"), std::string::npos);
  s.clear_requests();
  EXPECT_TRUE(s.requests().empty());
  s.stop();
  s.stop();  // stopping twice is harmless
}

}  // namespace
}  // namespace qs::local_services
