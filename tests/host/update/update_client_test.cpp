// The update client: its address rule, the base it chooses and the GET with
// redirects, against the loopback stand-in.
#include <gtest/gtest.h>

#include "host/update/client.h"
#include "tests/support/case_name.h"
#include "tests/support/log_capture.h"
#include "tools/local-services/account_service.h"

namespace qs::host::update {
namespace {

using local_services::AccountService;
using local_services::ScriptedReply;
using namespace std::chrono_literals;

// Rows are read in pairs: the same address can appear with the flag on and off to show what the
// flag alone changes.
struct UrlCase {
  std::string url;
  bool allow_http;
  bool allowed;
};

TEST(UpdateAddress, Table) {
  for (const auto& c : std::vector<UrlCase>{
           {"https://updates.example.com", false, true},
           {"HTTPS://updates.example.com/x", false, true},
           {"http://127.0.0.1:8080", true, true},
           {"http://127.9.8.7", true, true},
           {"http://LocalHost:1/", true, true},
           {"http://[::1]:9", true, true},
           {"http://127.0.0.1:8080", false, false},
           {"http://192.168.1.20", true, false},
           {"http://localhost.example.com", true, false},
           {"https://user@updates.example.com", false, false},
           {"https://:pw@updates.example.com", false, false},
           {"ftp://updates.example.com", true, false},
           {"file:///etc/passwd", true, false},
           {"not a url", true, false},
           {"/relative", true, false},
       }) {
    EXPECT_EQ(is_allowed_base_url(c.url, c.allow_http), c.allowed) << c.url << " " << c.allow_http;
  }
}

// The description does more than name the case: the test expects a warning exactly when it
// contains the word "ignored", so rewording a row can change what is checked.
struct BaseCase {
  std::string description;
  // What the environment lookup returns; none stands for an unset variable, which must not cause a
  // warning.
  std::optional<std::string> variable;
  std::string service;
  std::optional<std::string> base;  // none: no client
  // Not compared when base is none, because the test returns before it gets there.
  bool http_mode;
};

class UpdateBase : public testing::TestWithParam<BaseCase> {};

TEST_P(UpdateBase, Table) {
  const auto& c = GetParam();
  // Has to follow the wording the client logs; if the two drift apart, the rows marked ignored see
  // no new line and fail.
  const std::string warning = "ignoring invalid QUILLSTONE_UPDATE_BASE (expected https or loopback http)";
  // Taken before the call so that only the increase counts, as earlier rows in the same process
  // may have logged the same text.
  const std::size_t warned_before = test::count_logged(warning);
  auto made = client(c.service, [&](std::string_view) { return c.variable; });
  const bool ignored = c.description.find("ignored") != std::string::npos;
  EXPECT_EQ(test::count_logged(warning), warned_before + (ignored ? 1 : 0));
  // Fatal on purpose: past this point both sides hold a value or neither does, so the dereferences
  // below cannot hit an empty one.
  ASSERT_EQ(made.has_value(), c.base.has_value());
  if (!made) return;
  EXPECT_EQ(made->base, *c.base);
  EXPECT_EQ(made->http_mode, c.http_mode);
  EXPECT_EQ(made->time_out, 15s);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateBase,
    testing::Values(
        BaseCase{"service base", std::nullopt, "https://api.example.com/", "https://api.example.com/", false},
        BaseCase{"loopback override", "http://127.0.0.1:8080", "https://api.example.com",
                 "http://127.0.0.1:8080", true},
        BaseCase{"https override", "https://cdn.example.com/prefix/", "https://api.example.com",
                 "https://cdn.example.com/prefix/", false},
        BaseCase{"LAN http override ignored", "http://192.168.1.2", "https://api.example.com",
                 "https://api.example.com", false},
        BaseCase{"ftp override ignored", "ftp://x.example.com", "https://api.example.com", "https://api.example.com",
                 false},
        BaseCase{"user name override ignored", "https://u@x.example.com", "https://api.example.com",
                 "https://api.example.com", false},
        BaseCase{"no url override ignored", "nonsense", "https://api.example.com", "https://api.example.com", false},
        BaseCase{"http service gives none", std::nullopt, "http://127.0.0.1:1", std::nullopt, false},
        BaseCase{"bad override ignored and http service", "ftp://x", "http://127.0.0.1:1", std::nullopt, false},
        BaseCase{"service with user", std::nullopt, "https://u:p@api.example.com", std::nullopt, false}),
    [](const auto& info) { return test::case_name(info.index, info.param.description); });

class UpdateGet : public testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use service without
  // checking it.
  void SetUp() override {
    auto started = AccountService::start();
    ASSERT_TRUE(started);
    service = std::move(*started);
  }
  UpdateClient loopback(std::string suffix = "") {
    const std::string base = service->base_url() + suffix;
    auto made = client("https://unused.example.com", [&](std::string_view) { return base; });
    EXPECT_TRUE(made);
    return std::move(*made);
  }
  // Folds two failures into one result: a request that gave no usable answer, and a body that
  // broke off after the head arrived. In the second case the pieces collected so far are dropped.
  Result<std::string> get(const UpdateClient& c, std::string_view path, http::StreamLimits limits = {}) {
    std::string body;
    auto outcome = http_get(c, path, limits, [&](std::string_view piece) {
      body.append(piece);
      return true;
    });
    if (!outcome) return fail(outcome.error());
    if (outcome->body_error) return fail(*outcome->body_error);
    return body;
  }
  std::unique_ptr<AccountService> service;
};

TEST_F(UpdateGet, RoutesReplaceTheBasePath) {
  service->set_reply("GET", "/api/app/release", ScriptedReply::json(200, "{}"));
  // The path replaces both the path and the query of the base: with "/prefix/?q=1" behind the
  // address, the target seen is still "/api/app/release".
  auto body = get(loopback("/prefix/?q=1"), "/api/app/release");
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_EQ(*body, "{}");
  auto seen = service->requests_to("/api/app/release");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/app/release");
  // Contains the host's version, so this line has to change along with it.
  EXPECT_EQ(seen[0].header("user-agent"), "quillstone-host/0.1.87-macos");
}

TEST_F(UpdateGet, RelativeRedirectAndStatusFailures) {
  ScriptedReply moved = ScriptedReply::text(301, "");
  // Resolved against the path of the request: "/a/here" without its last segment is "/a/", and
  // ".." leads from there to "/there".
  moved.headers.push_back({"Location", "../there"});
  service->set_reply("GET", "/a/here", moved);
  service->set_reply("GET", "/there", ScriptedReply::text(200, "ok"));
  EXPECT_EQ(get(loopback(), "/a/here").value_or("failed"), "ok");

  ScriptedReply odd = ScriptedReply::text(302, "");
  // Raw non-ASCII bytes in a Location, not percent-encoded; the GET has to fail.
  odd.headers.push_back({"Location", "/caf\xc3\xa9"});
  service->set_reply("GET", "/odd", odd);
  EXPECT_FALSE(get(loopback(), "/odd"));
  // In the 3xx range but without a Location, so there is nothing to follow; it counts as a
  // failure, not as an empty body.
  service->set_reply("GET", "/not-modified", ScriptedReply::text(304, ""));
  EXPECT_FALSE(get(loopback(), "/not-modified"));
  service->set_reply("GET", "/gone", ScriptedReply::text(410, "gone"));
  EXPECT_FALSE(get(loopback(), "/gone"));
}

TEST_F(UpdateGet, PlainHttpOnlyInHttpMode) {
  // An https base never reaches plain http, loopback included: the same rule
  // refuses a redirect target and, here, a client outside http mode.
  service->set_reply("GET", "/x", ScriptedReply::text(200, "x"));
  auto http_client = http::Client::create({});
  ASSERT_TRUE(http_client);
  // Built by hand because client() would turn http mode on for this loopback base.
  UpdateClient strict{service->base_url(), kUpdateTimeout, false, std::move(*http_client)};
  EXPECT_FALSE(get(strict, "/x"));
  // Shows that the refusal came before anything was sent, not from an answer.
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(UpdateGet, HeadDeadline) {
  ScriptedReply late = ScriptedReply::text(200, "late");
  late.delay = 3s;
  service->set_reply("GET", "/late", late);
  http::StreamLimits limits;
  limits.head_timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(get(loopback(), "/late", limits));
  // The bound lies between the 300ms limit and the 3s delay, so a GET that waited for the late
  // reply fails here, while a slow machine has room.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

TEST_F(UpdateGet, PieceDeadlineOnAStall) {
  ScriptedReply stall = ScriptedReply::text(200, std::string(1000, 'x'));
  stall.stall_at = 100;
  service->set_reply("GET", "/stall", stall);
  http::StreamLimits limits;
  limits.piece_timeout = 400ms;
  std::string body;
  // Calls http_get directly because the get helper would discard the partial body. The head
  // arrives in time, so the outcome itself is a success and the stall shows up as body_error, with
  // the 100 bytes sent before it already delivered.
  auto outcome = http_get(loopback(), "/stall", limits, [&](std::string_view piece) {
    body.append(piece);
    return true;
  });
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->body_error);
  EXPECT_EQ(body.size(), 100u);
}

}  // namespace
}  // namespace qs::host::update
