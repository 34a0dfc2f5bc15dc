// The account service client against the loopback stand-in: answers and
// their errors, the stored token, grants, connect-link checks, sign-out.
#include "viewer/app/account.h"

#include <gtest/gtest.h>

#include "tests/viewer/app/account_fixture.h"

namespace qs::viewer::account {
namespace {

using local_services::ScriptedReply;
using protocol::JsonValue;

// The client must turn reply into exactly expected; name only labels a failing row, so a broken
// status can be told apart from its neighbours.
struct ErrorCase {
  std::string name;
  ScriptedReply reply;
  ApiError expected;
};

// Runs every reply through overview() with one token. The token is passed as an argument, so the
// rows after the 401 still send it although the stored copy is gone by then.
TEST_F(AccountTest, AnswersBecomeApiErrors) {
  // The Location header points back at the loopback service, so a client that followed the
  // redirect would leave a request there for the check after the loop to find.
  ScriptedReply redirect = ScriptedReply::json(302, "{}");
  redirect.headers.push_back({"Location", service->base_url() + "/api/app/computers-elsewhere"});
  // The two quotes bring the body to kMaxAnswerBytes + 2, just past the cap, while it stays valid
  // JSON with a success status.
  ScriptedReply huge = ScriptedReply::json(200, "\"" + std::string(kMaxAnswerBytes, 'a') + "\"");
  // The rows fix these rules: a 4xx other than 401 is a refusal that keeps the service's error
  // string, even an empty one. It falls back to kRefusedMessage when that string is missing or not
  // a string, as with the number 5, and a null reason counts as none. A 401 ignores its own text.
  // Redirects, 5xx answers and unreadable 200 answers all become unreachable.
  const ErrorCase cases[] = {
      {"403 with error and reason", ScriptedReply::json(403, R"({"error":"This computer is locked","reason":"locked"})"),
       ApiError::refused("This computer is locked", "locked")},
      {"409 with an empty body", ScriptedReply::json(409, ""), ApiError::refused(std::string(kRefusedMessage), {})},
      {"400 with an empty error text", ScriptedReply::json(400, R"({"error":""})"), ApiError::refused("", {})},
      {"400 with texts of the wrong type", ScriptedReply::json(400, R"({"error":5,"reason":null})"),
       ApiError::refused(std::string(kRefusedMessage), {})},
      {"404 page", ScriptedReply::html(404, "<html></html>"), ApiError::refused(std::string(kRefusedMessage), {})},
      {"401 with an error text", ScriptedReply::json(401, R"({"error":"expired"})"), ApiError::sign_in_again()},
      {"500", ScriptedReply::json(500, R"({"error":"boom"})"), ApiError::unreachable()},
      {"503", ScriptedReply::text(503, "busy"), ApiError::unreachable()},
      {"200 not JSON", ScriptedReply::text(200, "<html>hi</html>"), ApiError::unreachable()},
      {"200 null", ScriptedReply::json(200, "null"), ApiError::unreachable()},
      {"302 is not followed", redirect, ApiError::unreachable()},
      {"a body over the cap", huge, ApiError::unreachable()},
  };
  const std::string token = app->issue_token();
  store_token(token);
  for (const auto& c : cases) {
    // The reply has to be scripted before the request below, as each pass replaces the answer of
    // the row before it.
    app->answer_computers(c.reply);
    auto o = overview(token);
    ASSERT_FALSE(o) << c.name;
    EXPECT_EQ(o.error(), c.expected) << c.name;
    EXPECT_EQ(o.error().message(), c.expected.message()) << c.name;
  }
  // The redirect target exists only as an address in the Location header, so an empty request list
  // there shows that the client stopped at the 302.
  EXPECT_TRUE(service->requests_to("/api/app/computers-elsewhere").empty());
  // Only the 401 signed the viewer out.
  EXPECT_FALSE(stored());
}

// A refusal prints its message alone: the reason "why" must not show up in to_error() or
// to_string(), because these texts are shown as they are.
TEST_F(AccountTest, ApiErrorTexts) {
  EXPECT_EQ(ApiError::sign_in_again().message(), "Sign in to Quillstone again");
  EXPECT_EQ(ApiError::unreachable().message(), "Could not reach Quillstone. Check your internet connection");
  EXPECT_EQ(ApiError::refused("No", "why").to_error().to_string(), "No");
  EXPECT_EQ(to_string(ApiError::refused("No", "why")), "No");
}

// Checks the status and body rules without a server. A 204 gives null even when a body such as
// {"x":1} came along, and a 200 with no body at all is also a successful null. 199 and 301 lie
// outside the 2xx range, so they fail although their body is valid JSON.
TEST_F(AccountTest, ReadAnswerRules) {
  auto none = read_answer(204, std::string_view("{\"x\":1}"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  auto cut = read_answer(200, std::nullopt);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->is_null());
  EXPECT_EQ(read_answer(301, std::string_view("{}")).error(), ApiError::unreachable());
  EXPECT_EQ(read_answer(199, std::string_view("{}")).error(), ApiError::unreachable());
}

// The 204 passes through post_json as success holding null, so a caller must test the result
// itself and not whether the value has content.
TEST_F(AccountTest, SignOutRouteAnswers204AsNull) {
  const std::string token = app->issue_token();
  auto v = post_json(kSignOutRoute, token, JsonValue::object());
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_null());
}

// Sends one list request and one grant request, then inspects what the service recorded instead of
// what the client returned.
TEST_F(AccountTest, RequestsCarryAgentTokenAndJsonBody) {
  const std::string token = app->issue_token();
  app->add_computer(pc("pc-1", "Desk"));
  ASSERT_TRUE(overview(token));
  ASSERT_TRUE(grant(token, "pc-1"));
  auto get = service->requests_to("/api/app/computers");
  // One entry means that grant() did not fetch the list a second time. The assertion also guards
  // the index below.
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].header("user-agent"), "QuillstoneApp/0.1.87 (macos)");
  EXPECT_EQ(get[0].header("authorization"), "Bearer " + token);
  auto post = service->requests_to("/api/app/computers/pc-1/session");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].header("content-type"), "application/json; charset=utf-8");
  auto body = protocol::parse_value(post[0].body);
  ASSERT_TRUE(body);
  // The session id is new for each call, so it is read out of the body first and then used to
  // build the whole expected text. That pins the body to a single key with no white space.
  ASSERT_TRUE((*body)["sessionId"].is_string());
  EXPECT_EQ(post[0].body, R"({"sessionId":")" + (*body)["sessionId"].get<std::string>() + "\"}");
}

// The computers come back in the order they were added. The second one is added without a time or
// a lock, which must read as nullopt and false.
TEST_F(AccountTest, OverviewReadsTheComputerList) {
  const std::string token = app->issue_token();
  app->add_computer(pc("pc-1", "Desk", "macos", true, "2026-01-01T00:00:00Z", true));
  app->add_computer(pc("pc-2", "Laptop", "windows", false));
  auto o = overview(token);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->account.email, "someone@example.test");
  ASSERT_EQ(o->computers.size(), 2u);
  EXPECT_EQ(o->computers[0], (Computer{"pc-1", "Desk", "macos", true, "2026-01-01T00:00:00Z", true}));
  EXPECT_EQ(o->computers[1], (Computer{"pc-2", "Laptop", "windows", false, std::nullopt, false}));
}

// A body with readable set to false must fail as a whole with unreachable, not give a partly
// filled overview.
struct ListCase {
  std::string body;
  bool readable;
};

TEST_F(AccountTest, ComputerListShapes) {
  // Unknown keys are ignored and a missing or null email is accepted. A missing account, computers
  // or online rejects the answer, and so does online as the string "yes". The records may also
  // arrive as arrays with values by position: account then computers, and for a computer the id,
  // name, platform and online first. An array that stops after the account is unreadable.
  const ListCase cases[] = {
      {R"({"account":{},"computers":[{"id":"a","name":"n","platform":"p","online":true}]})", true},
      {R"({"account":{"email":null,"x":1},"computers":[],"extra":true})", true},
      {R"({"account":{"email":"e"},"computers":[{"id":"a","name":"n","platform":"p"}]})", false},
      {R"({"account":{"email":"e"},"computers":[{"id":"a","name":"n","platform":"p","online":"yes"}]})", false},
      {R"({"computers":[]})", false},
      {R"({"account":{}})", false},
      {R"([{"email":"e"},[["a","n","p",true,null,false]]])", true},
      {R"([{"email":"e"}])", false},
  };
  const std::string token = app->issue_token();
  for (const auto& c : cases) {
    app->answer_computers(ScriptedReply::json(200, c.body));
    auto o = overview(token);
    // This is an expectation and not an assertion, so one bad shape does not hide the rows after
    // it; the body serves as the label.
    EXPECT_EQ(o.has_value(), c.readable) << c.body;
    if (!o) {
      EXPECT_EQ(o.error(), ApiError::unreachable()) << c.body;
    }
  }
  // Calls the reader directly, with no request involved. The entry has no locked key, which must
  // read as not locked, in contrast to a missing online.
  auto lenient = read_overview(*protocol::parse_value(
      R"({"account":{},"computers":[{"id":"a","name":"n","platform":"p","online":false}]})"));
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->computers[0].locked);
}

// token() returns only text that starts with qsapp and an underscore, while stored() shows the raw
// entry. So "qsapp" and "other_token" are both stored yet read as no token.
TEST_F(AccountTest, StoredTokenRules) {
  EXPECT_FALSE(token());
  store_token("qsapp_abc");
  EXPECT_EQ(token(), "qsapp_abc");
  store_token("qsapp");
  EXPECT_FALSE(token());
  store_token("other_token");
  EXPECT_FALSE(token());
  EXPECT_EQ(stored(), "other_token");  // not a token, but not deleted either
  store_token("qsapp_abc");
  // While the store cannot be opened, token() reports no token although qsapp_abc was just stored,
  // and forget_token() has to return quietly.
  store->fail_open(true);
  EXPECT_FALSE(token());
  forget_token();  // silent
  store->fail_open(false);
  // A failed removal is swallowed as well, and the entry stays in place. Once removal works again
  // the same call deletes it, so the earlier failure leaves nothing behind that blocks a retry.
  store->fail_remove(true);
  forget_token();
  EXPECT_EQ(stored(), "qsapp_abc");
  store->fail_remove(false);
  forget_token();
  EXPECT_FALSE(stored());
}

// Goes through both request kinds, list and grant, because each has to drop the stored token on a
// 401 by itself.
TEST_F(AccountTest, A401SignsOutLocallyOtherRefusalsDoNot) {
  app->add_computer(pc("pc-1", "Desk"));
  store_token("qsapp_unknown-to-the-service");
  auto o = overview("qsapp_unknown-to-the-service");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), ApiError::sign_in_again());
  EXPECT_FALSE(stored());

  // The first 401 already removed the entry, so it is stored again; otherwise the check after
  // grant() would pass without grant() doing anything.
  store_token("qsapp_unknown-to-the-service");
  auto g = grant("qsapp_unknown-to-the-service", "pc-1");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), ApiError::sign_in_again());
  EXPECT_FALSE(stored());

  const std::string token = app->issue_token();
  store_token(token);
  // A 403 also fails the call, but the sign-in is still valid and the token has to survive it.
  app->answer_computers(ScriptedReply::json(403, R"({"error":"no"})"));
  EXPECT_FALSE(overview(token));
  EXPECT_EQ(stored(), token);
}

// Follows one grant from the request to the fields the viewer uses, then feeds the same route two
// answers that cannot be read.
TEST_F(AccountTest, GrantFromTheStandIn) {
  const std::string token = app->issue_token();
  app->add_computer(pc("pc-1", "Desk", "linux"));
  auto g = grant(token, "pc-1");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->device, "pc-1");
  EXPECT_EQ(g->name, "Desk");
  EXPECT_EQ(g->channel, "device:pc-1");
  EXPECT_EQ(g->platform, HostPlatform::linux);
  EXPECT_FALSE(g->ticket.empty());
  EXPECT_EQ(g->realtime.url, "http://127.0.0.1:9");
  ASSERT_EQ(g->ice_servers.size(), 1u);
  EXPECT_EQ(g->ice_servers[0].urls.size(), 2u);
  // The client makes the session id itself as a version 4 UUID: 36 characters, a 4 at index 14,
  // and one of 8, 9, a or b at index 19. The size is asserted first because the next lines index
  // into the text.
  ASSERT_EQ(g->session.size(), 36u);
  EXPECT_EQ(g->session[14], '4');
  EXPECT_NE(std::string("89ab").find(g->session[19]), std::string::npos);
  // The grant must carry the same id that was posted. The last recorded request is the one grant()
  // just sent, so this has to run before further calls.
  EXPECT_EQ(g->session, protocol::parse_value(service->requests().back().body)->at("sessionId").get<std::string>());

  // Both queued answers have status 200. One is not JSON, the other is JSON whose device has no
  // id. The caller sees unreachable in both cases, without the detail of what was missing.
  service->queue_reply("POST", "/api/app/computers/pc-1/session", ScriptedReply::text(200, "not json"));
  auto unreadable = grant(token, "pc-1");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), ApiError::unreachable());
  service->queue_reply("POST", "/api/app/computers/pc-1/session", ScriptedReply::json(200, R"({"device":{}})"));
  EXPECT_EQ(grant(token, "pc-1").error(), ApiError::unreachable());
}

// Two ids are made to show that they differ, and then both go through the same format check.
TEST_F(AccountTest, SessionIdsAreFreshVersion4Uuids) {
  const std::string a = new_session_id();
  const std::string b = new_session_id();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i = 0; i < id.size(); ++i) {
      // The dashes split the id into groups of 8, 4, 4, 4 and 12 digits; every other position must
      // be a lower-case hex digit.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(id[i], '-');
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find(id[i]), std::string::npos) << id;
      }
    }
  }
}

// Letters, digits, "-", "_" and "~" stay as they are, and other bytes become %XX. The dot is
// escaped too, so ".." cannot act as a parent directory. Text is escaped per UTF-8 byte: é gives
// %C3%A9, and a line break gives %0D%0A.
TEST_F(AccountTest, DeviceIdStaysOneSegmentOfTheGrantRoute) {
  EXPECT_EQ(grant_route("pc-1_A~z"), "/api/app/computers/pc-1_A~z/session");
  EXPECT_EQ(grant_route("../../sign-out?x=1#f"), "/api/app/computers/%2E%2E%2F%2E%2E%2Fsign-out%3Fx%3D1%23f/session");
  EXPECT_EQ(grant_route("a b/é"), "/api/app/computers/a%20b%2F%C3%A9/session");
  EXPECT_EQ(grant_route("a\r\nX: y"), "/api/app/computers/a%0D%0AX%3A%20y/session");

  const std::string token = app->issue_token();
  // The slashes, dots and question mark in this id would change the route if they were sent
  // unescaped. The grant must still come back for exactly this id.
  const std::string steering = "../../sign-out?";
  app->add_computer(pc(steering, "Odd"));
  auto g = grant(token, steering);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->device, steering);
  EXPECT_TRUE(service->requests_to("/api/app/sign-out").empty());
  EXPECT_EQ(service->requests().back().path, local_services::AppAccount::grant_path(steering));
}

// Without a stored token the call fails with its own reconnect text. With one it returns a grant,
// and an unknown computer gives the general refusal message.
TEST_F(AccountTest, ReconnectNeedsAStoredToken) {
  app->add_computer(pc("pc-1", "Desk"));
  auto none = reconnect_grant("pc-1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "Sign in to Quillstone again to reconnect to this computer");
  store_token(app->issue_token());
  EXPECT_TRUE(reconnect_grant("pc-1"));
  auto refused = reconnect_grant("pc-unknown");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Quillstone refused this request");
}

// Gives the service a signaling address with both a host and a path, so that the link rows can
// change one part of it at a time.
class AuthorizeLinkTest : public AccountTest {
 protected:
  local_services::AppAccountOptions options() override {
    local_services::AppAccountOptions o;
    o.realtime_url = "https://rt.example.test/realtime";
    return o;
  }
};

// Only device and realtime vary between rows; the loop fills the other link fields with the same
// values for each row.
struct LinkCase {
  std::string name;
  std::string device;
  std::string realtime;
  std::string error;  // empty: passes
};

TEST_F(AuthorizeLinkTest, ChecksComputerAndSignalingAddress) {
  const std::string offline_locked = "pc-2";
  app->add_computer(pc("pc-1", "Desk"));
  app->add_computer(pc(offline_locked, "Old", "macos", false, std::nullopt, true));
  store_token(app->issue_token());
  const std::string other = "This connect link does not use Quillstone's official signaling address";
  // Addresses are compared by meaning: the host's letter case is ignored and port 443 equals no
  // port for https. Scheme, host, path, query and any other port must agree, and text that is no
  // address counts as different. Device ids are compared exactly, so PC-1 is not pc-1. An offline
  // or locked computer still passes, since the check is about belonging to the account.
  const LinkCase cases[] = {
      {"same address", "pc-1", "https://rt.example.test/realtime", ""},
      {"host letter case", "pc-1", "https://RT.Example.TEST/realtime", ""},
      {"explicit default port", "pc-1", "https://rt.example.test:443/realtime", ""},
      {"offline and locked computer", offline_locked, "https://rt.example.test/realtime", ""},
      {"other path", "pc-1", "https://rt.example.test/other", other},
      {"other query", "pc-1", "https://rt.example.test/realtime?x=1", other},
      {"other port", "pc-1", "https://rt.example.test:8443/realtime", other},
      {"other host", "pc-1", "https://rt.evil.test/realtime", other},
      {"plain http", "pc-1", "http://rt.example.test/realtime", other},
      {"not an address", "pc-1", "rt example", other},
      {"unknown computer", "pc-9", "https://rt.example.test/realtime",
       "This connect link is for a computer that does not belong to your signed-in account"},
      {"device differing in case", "PC-1", "https://rt.example.test/realtime",
       "This connect link is for a computer that does not belong to your signed-in account"},
  };
  for (const auto& c : cases) {
    Grant link;
    link.device = c.device;
    // These marked values let the checks below prove that the ticket, session and key of the link
    // do not end up in the returned grant.
    link.session = "link-session";
    link.ticket = "link-ticket";
    link.realtime = {c.realtime, "link-anon"};
    auto fresh = authorize_link(link);
    if (c.error.empty()) {
      ASSERT_TRUE(fresh) << c.name << ": " << fresh.error().to_string();
      // The result carries the service's own spelling of the address, even where the link wrote
      // RT.Example.TEST or added :443.
      EXPECT_EQ(fresh->realtime.url, "https://rt.example.test/realtime") << c.name;
      EXPECT_NE(fresh->ticket, "link-ticket") << c.name;
      EXPECT_NE(fresh->session, "link-session") << c.name;
      EXPECT_EQ(fresh->realtime.anon_key, "development-anon-key") << c.name;
    } else {
      ASSERT_FALSE(fresh) << c.name;
      EXPECT_EQ(fresh.error().to_string(), c.error) << c.name;
    }
  }
}

// Sends the same link three times while the surroundings change, and each time a different check
// stops it.
TEST_F(AuthorizeLinkTest, NeedsASignInAndAValidServiceAddress) {
  app->add_computer(pc("pc-1", "Desk"));
  Grant link;
  link.device = "pc-1";
  link.realtime.url = "https://rt.example.test/realtime";
  // No token has been stored yet, so this must fail before the link's computer or address matters.
  EXPECT_EQ(authorize_link(link).error().to_string(), "Sign in to Quillstone before opening a connect link");
  store_token(app->issue_token());
  auto o = options();
  o.realtime_url = "not an address";
  app->set_options(o);
  EXPECT_EQ(authorize_link(link).error().to_string(), "Quillstone sent an invalid signaling address");
  // The invalid address is still set here, yet the error is about the failed list request. So the
  // computer list is settled before the signaling address is looked at.
  app->answer_computers(ScriptedReply::json(500, ""));
  EXPECT_EQ(authorize_link(link).error().to_string(), ApiError::unreachable().message());
}

// Runs sign-out with the service up, then with it down, then with nothing stored. The local token
// must be gone after each.
TEST_F(AccountTest, SignOutForgetsTheTokenWithOrWithoutTheService) {
  const std::string token = app->issue_token();
  store_token(token);
  sign_out();
  EXPECT_FALSE(stored());
  // The service saw exactly the stored token, so it was read and sent before it was deleted
  // locally.
  EXPECT_EQ(app->signed_out(), std::vector<std::string>{token});
  auto sent = service->requests_to("/api/app/sign-out");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "{}");

  // Nothing listens on this port, so the sign-out request fails; forgetting the token must not
  // depend on its success.
  auto port = local_services::closed_loopback_port();
  ASSERT_TRUE(port);
  configure_with("http://127.0.0.1:" + std::to_string(*port));
  store_token(token);
  sign_out();
  EXPECT_FALSE(stored());
  sign_out();  // nothing stored: still fine
  EXPECT_FALSE(stored());
}

// Covers a GET and a POST, as both have to turn a failed connection into the same error and not
// into a refusal.
TEST_F(AccountTest, UnreachableServiceIsUnreachable) {
  auto port = local_services::closed_loopback_port();
  ASSERT_TRUE(port);
  configure_with("http://127.0.0.1:" + std::to_string(*port));
  EXPECT_EQ(overview("qsapp_x").error(), ApiError::unreachable());
  EXPECT_EQ(grant("qsapp_x", "pc").error(), ApiError::unreachable());
}

struct BaseCase {
  // The word override is special only after a member function's declarator, so it is a valid field
  // name here. An empty optional means that no override was given.
  std::optional<std::string> override;
  bool development;
  std::string base;
};

TEST(ServiceBase, DevelopmentBuildsTakeOnlyLoopbackOverrides) {
  const std::string build = "https://api.quillstone.app";
  const BaseCase cases[] = {
      {std::nullopt, true, build},
      {"", true, build},
      {"http://127.0.0.1:8080/", true, "http://127.0.0.1:8080"},
      {"http://[::1]:8080", true, "http://[::1]:8080"},
      {"https://localhost:9", true, "https://localhost:9"},
      {"http://127.0.0.1:8080", false, build},
      {"https://api.example.test", true, build},
      {"ftp://127.0.0.1", true, build},
      {"not a url", true, build},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service_base(build, c.override, c.development), c.base) << c.override.value_or("(none)");
}

}  // namespace
}  // namespace qs::viewer::account
