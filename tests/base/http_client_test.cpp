/*
 * Runs the HTTP client against a local scripted service and checks both sides: what the caller
 * gets back and which requests the service saw. Three outcomes are kept apart throughout. A
 * request that was refused or got no reply is an error; a reply of whatever status is a value; a
 * reply whose body was cut or grew too long is a value that carries a body error. The streamed
 * form hands over the head and then pieces through callbacks, either of which can stop it, and
 * follows the same address rule.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tools/local-services/account_service.h"

namespace qs::http {
namespace {

using local_services::AccountService;
using local_services::ScriptedReply;
using namespace std::chrono_literals;

// The defaults give a request without headers or body, which is all the GET tests need.
Request make(std::string method, std::string url, std::vector<Header> headers = {}, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// The cap counts bytes of the reply body. The user agent can be replaced so that a test can pass
// one that must be refused.
ClientOptions options(std::chrono::milliseconds timeout, std::size_t cap, std::string ua = "quillstone-test/1") {
  ClientOptions o;
  o.user_agent = std::move(ua);
  o.timeout = timeout;
  o.max_body = cap;
  return o;
}

// Gives each test a service of its own, so replies and recorded requests do not mix between tests.
// A test scripts its replies first, then sends, then reads the recorded requests.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AccountService::start();
    // A fatal failure here keeps the test body from running, so the tests can use the service
    // without checking it.
    ASSERT_TRUE(started) << started.error().to_string();
    service = std::move(*started);
  }

  // Makes a new client on each call. The generous time-out keeps a slow machine from failing tests
  // that are not about time.
  Client client(std::chrono::milliseconds timeout = 5s, std::size_t cap = kDefaultMaxBody) {
    auto c = Client::create(options(timeout, cap));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns a client.
    EXPECT_TRUE(c);
    return *c;
  }

  std::unique_ptr<AccountService> service;
};

TEST_F(HttpClientTest, PostSendsBodyHeadersAndUserAgent) {
  service->set_reply("POST", "/api/echo", ScriptedReply::json(200, R"({"ok":true})"));
  // Holds a two-byte UTF-8 character and, as this is a raw string, a backslash followed by "t".
  // The service must receive the very same bytes.
  const std::string body = R"({"code":"ABC123","x":"é\t"})";
  auto reply = client().send(make("POST", service->base_url() + "/api/echo",
                                   {{"content-type", "application/json"}, {"authorization", "Bearer t0k"}}, body));
  // This says only that a reply arrived; whether the status means success is asked separately.
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->is_success());
  EXPECT_EQ(*reply->whole_body(), R"({"ok":true})");

  auto seen = service->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/echo");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].header("User-Agent"), "quillstone-test/1");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t0k");
  // With an Expect header the client would wait for the server's go-ahead before sending the body.
  EXPECT_FALSE(seen[0].header("expect"));
}

TEST_F(HttpClientTest, GetKeepsQueryAndStatusOutsideSuccess) {
  service->set_reply("GET", "/page", ScriptedReply::html(404, "<html>gone</html>"));
  auto reply = client().send(make("GET", service->base_url() + "/page?a=1"));
  ASSERT_TRUE(reply);
  // A 404 is still a reply, with its body kept, and not an error of the call.
  EXPECT_EQ(reply->status, 404);
  EXPECT_FALSE(reply->is_success());
  EXPECT_EQ(reply->body, "<html>gone</html>");
  // The reply was scripted for the path alone, while the recorded target holds the query as well.
  EXPECT_EQ(service->requests().at(0).target, "/page?a=1");
  EXPECT_EQ(service->requests().at(0).method, "GET");
}

TEST_F(HttpClientTest, RedirectIsReturnedNotFollowed) {
  ScriptedReply redirect = ScriptedReply::text(302, "");
  redirect.headers.push_back({"Location", service->base_url() + "/elsewhere"});
  service->set_reply("POST", "/a", redirect);
  // Scripted so that a client that followed the redirect would succeed and be seen as a second
  // request.
  service->set_reply("POST", "/elsewhere", ScriptedReply::json(200, "{}"));
  // Following would carry the authorization header along to an address chosen by the server's
  // reply.
  auto reply = client().send(make("POST", service->base_url() + "/a", {{"authorization", "Bearer secret"}}, "{}"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(service->requests().size(), 1u);
}

TEST_F(HttpClientTest, BodyShorterThanItsLengthIsABodyError) {
  ScriptedReply cut = ScriptedReply::json(200, R"({"deviceId":"d1","deviceName":"n"})");
  // Sends only the first 10 bytes of the body. The head is already through by then, so the status
  // is known and the call itself succeeds.
  cut.cut_body_at = 10;
  service->set_reply("GET", "/cut", cut);
  auto reply = client().send(make("GET", service->base_url() + "/cut"));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->status, 200);
  ASSERT_TRUE(reply->body_error);
  // Gives nothing once there is a body error, so a part of a body cannot be mistaken for the
  // whole.
  EXPECT_FALSE(reply->whole_body());
}

TEST_F(HttpClientTest, BodyOverTheCapIsABodyError) {
  service->set_reply("GET", "/big", ScriptedReply::text(200, std::string(5000, 'x')));
  // Exactly the cap of 4096 bytes used below, and it must pass: the limit is the largest size
  // allowed.
  service->set_reply("GET", "/fits", ScriptedReply::text(200, std::string(4096, 'x')));
  auto big = client(5s, 4096).send(make("GET", service->base_url() + "/big"));
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->body_error);
  EXPECT_EQ(big->body_error->text(), "the reply body is longer than 4096 bytes");
  auto fits = client(5s, 4096).send(make("GET", service->base_url() + "/fits"));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body.size(), 4096u);
}

TEST_F(HttpClientTest, ClosedPortGivesNoReply) {
  // A port on which nothing listens, so the connection is refused at once.
  auto port = local_services::closed_loopback_port();
  ASSERT_TRUE(port);
  auto reply = client().send(make("GET", "http://127.0.0.1:" + std::to_string(*port) + "/x/secret-path?apikey=k3y"));
  ASSERT_FALSE(reply);
  // A search from the end that may match only at position 0, which makes it a test for a prefix.
  EXPECT_EQ(reply.error().text().rfind("no reply: ", 0), 0u) << reply.error().to_string();
  // Neither the path nor the query may appear in the error, since a query can hold a key and
  // errors end up in logs or on screens.
  EXPECT_EQ(reply.error().to_string().find("secret-path"), std::string::npos) << reply.error().to_string();
  EXPECT_EQ(reply.error().to_string().find("k3y"), std::string::npos) << reply.error().to_string();
}

TEST_F(HttpClientTest, SilentServerRunsIntoTheTimeOut) {
  ScriptedReply silent;
  silent.silent = true;
  service->set_reply("POST", "/slow", silent);
  // A short limit, as this test has to sit through the whole of it.
  auto reply = client(200ms).send(make("POST", service->base_url() + "/slow", {}, "{}"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "no reply: the request timed out");
  // The request did arrive, so the time ran out while waiting for the reply and not while
  // connecting.
  EXPECT_EQ(service->requests_to("/slow").size(), 1u);
}

TEST_F(HttpClientTest, UnsafeRequestsAreRefusedBeforeSending) {
  struct Case {
    Request request;
    const char* error;
  };
  const std::string base = service->base_url();
  // Apart from the rows about the address itself, each row uses the service's own address, so only
  // the named fault can stop it. The length 12 counts "Bearer " as 7, "abc" as 3, then a zero byte
  // and "d"; without it the literal would end at the zero byte, which is refused with the same
  // text as a line break.
  const Case cases[] = {
      {make("GET", "http://192.0.2.1/api"), "plain http is allowed only to a loopback address; use https"},
      {make("GET", "http://example.invalid/api"), "plain http is allowed only to a loopback address; use https"},
      {make("GET", "ftp://127.0.0.1/x"), "the address must use https"},
      {make("GET", "not a url"), "the address is not a valid URL"},
      {make("GET", base + "/x\r\nX: y"), "the address is not a valid URL"},
      {make("GET", base + "/x", {{"authorization", "Bearer abc\r\nX-Evil: 1"}}),
       "the value of request header `authorization` holds a line break"},
      {make("GET", base + "/x", {{"authorization", std::string("Bearer abc\0d", 12)}}),
       "the value of request header `authorization` holds a line break"},
      {make("GET", base + "/x", {{"bad name", "v"}}), "a request header name is not valid"},
      {make("GE T", base + "/x"), "the request method is not valid"},
  };
  for (const auto& c : cases) {
    auto reply = client().send(c.request);
    ASSERT_FALSE(reply) << c.request.url;
    EXPECT_EQ(reply.error().to_string(), c.error) << c.request.url;
    // The header rows carry "abc" in their value: the error may name the header but must not
    // repeat what it holds.
    EXPECT_EQ(reply.error().to_string().find("abc"), std::string::npos);
  }
  // The refusals came from the client's own checks; the service saw none of these requests.
  EXPECT_TRUE(service->requests().empty());
  // The user agent is sent as a header too, so a line break in it is refused when the client is
  // made, before there is a request.
  EXPECT_FALSE(Client::create(options(1s, 100, "ua\nX: 1")));
}

TEST(HttpLoopback, Hosts) {
  // The whole 127 block counts, not just 127.0.0.1. IPv6 is taken with or without brackets, and
  // the name in either case.
  for (const char* h : {"127.0.0.1", "127.255.0.9", "[::1]", "::1", "localhost", "LOCALHOST"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  // Near misses: the neighbouring block, an IPv4 address written in IPv6 form, a name that merely
  // begins with localhost, and the address that stands for all interfaces.
  for (const char* h : {"128.0.0.1", "10.0.0.1", "[::2]", "::ffff:127.0.0.1", "localhost.example", "", "0.0.0.0"})
    EXPECT_FALSE(is_loopback_host(h)) << h;
  // With https the host need not be a loopback one; the two http addresses below pass only because
  // theirs is.
  EXPECT_TRUE(check_url("https://service.example/api"));
  EXPECT_TRUE(check_url("http://[::1]:8080/api"));
  EXPECT_TRUE(check_url("http://localhost:1/"));
}

// No control character (C0, DEL) or blank anywhere in an address: it could
// split a request line or drive a terminal that shows the address.
TEST(HttpLoopback, ControlCharactersAndBlanksAreRefused) {
  for (const char c : {'\0', '\x01', '\t', '\n', '\x0b', '\r', '\x1b', ' ', '\x7f'}) {
    // Built by adding a char to a std::string, so the zero byte becomes part of the address and
    // does not end it.
    const std::string url = std::string("https://service.example/a") + c + "b";
    const auto r = check_url(url);
    ASSERT_FALSE(r) << "accepted byte " << int(c);
    EXPECT_EQ(r.error().to_string(), "the address is not a valid URL");
  }
}

// ---- streamed GET ---------------------------------------------------------------

struct Streamed {
  StreamHead head;
  std::string body;
  // Counts the calls of the piece callback, to show that the body did not come in one go.
  std::size_t pieces = 0;
};

TEST_F(HttpClientTest, StreamHandsOverHeadThenPieces) {
  ScriptedReply paced = ScriptedReply::text(200, std::string(30000, 'p'));
  // 30000 bytes in steps of 10000 make three pieces, and the pause between them keeps them from
  // arriving together.
  paced.piece_size = 10000;
  paced.piece_interval = 20ms;
  service->set_reply("GET", "/file", paced);
  Streamed seen;
  auto outcome = client().stream(
      make("GET", service->base_url() + "/file"), StreamLimits{},
      [&](const StreamHead& h) {
        // The head must come before the first piece, as the reader decides from it whether to go
        // on.
        EXPECT_TRUE(seen.body.empty());
        seen.head = h;
        return true;
      },
      [&](std::string_view piece) {
        // The piece is a view, so its bytes are copied here and the view is not kept past the
        // call.
        seen.body.append(piece);
        ++seen.pieces;
        return true;
      });
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_FALSE(outcome->body_error);
  EXPECT_FALSE(outcome->stopped);
  EXPECT_EQ(seen.head.status, 200);
  EXPECT_EQ(seen.body, std::string(30000, 'p'));
  // At least three and not exactly three: one piece sent may be handed over in several parts.
  EXPECT_GE(seen.pieces, 3u);
  EXPECT_EQ(service->requests()[0].header("user-agent"), "quillstone-test/1");
}

TEST_F(HttpClientTest, StreamStopsWhereTheReaderSays) {
  ScriptedReply moved = ScriptedReply::text(302, "moved body");
  moved.headers.push_back({"Location", "/elsewhere"});
  service->set_reply("GET", "/moved", moved);
  std::string body;
  auto outcome = client().stream(
      make("GET", service->base_url() + "/moved"), StreamLimits{}, [](const StreamHead&) { return false; },
      [&](std::string_view piece) {
        body.append(piece);
        return true;
      });
  ASSERT_TRUE(outcome);
  // Stopping is an outcome the reader asked for, neither an error nor a body error. The head is
  // still filled in, so a redirect can be judged from its status and location.
  EXPECT_TRUE(outcome->stopped);
  EXPECT_EQ(outcome->head.status, 302);
  EXPECT_EQ(outcome->head.location, "/elsewhere");
  // After the refusal of the head the piece callback was not called, though the reply has a body.
  EXPECT_TRUE(body.empty());

  // A cut connection is a body error, not a missing reply.
  ScriptedReply cut = ScriptedReply::text(200, std::string(5000, 'c'));
  // Ends the connection after 100 of 5000 bytes, when the reader has already accepted the head.
  cut.cut_body_at = 100;
  service->set_reply("GET", "/cut", cut);
  outcome = client().stream(
      make("GET", service->base_url() + "/cut"), StreamLimits{}, [](const StreamHead&) { return true; },
      [](std::string_view) { return true; });
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->body_error);
  // The same address rule as `send`.
  EXPECT_FALSE(client().stream(make("GET", "http://192.168.1.4/x"), StreamLimits{},
                               [](const StreamHead&) { return true; }, [](std::string_view) { return true; }));
}

}  // namespace
}  // namespace qs::http
