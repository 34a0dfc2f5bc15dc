// The session page stand-in: its routes on the loopback account service,
// and its fixed origin as the viewer's built-in page source allows it.
#include "tools/local-services/native_ui_page.h"

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "viewer/shell/policy.h"

namespace qs::local_services {
namespace {

// ASSERT macros cannot be used in a function that returns a value, so a failed send is recorded
// and an empty reply is returned.
http::Reply call(const AccountService& service, const std::string& method, const std::string& path,
                 const std::string& body = "") {
  auto client = http::Client::create({});
  EXPECT_TRUE(client);
  http::Request request;
  request.method = method;
  request.url = service.base_url() + path;
  request.body = body;
  auto reply = client->send(request);
  EXPECT_TRUE(reply) << reply.error().to_string();
  return reply.value_or(http::Reply{});
}

TEST(NativeUiPage, ServesThePageSideOfTheBridge) {
  auto service = AccountService::start();
  ASSERT_TRUE(service);
  // A second service has a base URL of its own, so the page's iframe comes from a different origin
  // than the page.
  auto other = AccountService::start();
  ASSERT_TRUE(other);
  auto page = NativeUiPage::install(**service, (*other)->base_url());
  // The frame is fetched from this service, so it needs the routes too. The returned handle is not
  // kept, and the frame route still answers below.
  NativeUiPage::install(**other);

  const http::Reply html = call(**service, "GET", "/native-ui");
  EXPECT_EQ(html.status, 200);
  EXPECT_NE(html.body.find("window.__quillstoneReceive"), std::string::npos);
  EXPECT_NE(html.body.find("messageHandlers.quillstone"), std::string::npos);
  EXPECT_NE(html.body.find("<iframe src=\"" + (*other)->base_url() + "/native-ui/frame\">"), std::string::npos);
  EXPECT_NE(call(**other, "GET", "/native-ui/frame").body.find("postMessage"), std::string::npos);

  EXPECT_EQ(call(**service, "GET", "/native-ui/outbox").body, "[]");
  page->queue(R"({"type":"ready","v":1})");
  page->queue(R"({"type":"layout","layout":{}})");
  // Each message arrives as a JSON string inside the array, not as a nested object, hence the
  // escaped quotes. Order is kept, and the fetch empties the outbox, so the next one gets [].
  EXPECT_EQ(call(**service, "GET", "/native-ui/outbox").body,
            R"(["{\"type\":\"ready\",\"v\":1}","{\"type\":\"layout\",\"layout\":{}}"])");
  EXPECT_EQ(call(**service, "GET", "/native-ui/outbox").body, "[]");

  call(**service, "POST", "/native-ui/received", R"({"type":"audio","available":true})");
  EXPECT_EQ(page->received(), std::vector<std::string>{R"({"type":"audio","available":true})"});
}

TEST(NativeUiPageFixedPort, IsTheOriginTheViewerHears) {
  // The port is fixed to match the viewer's built-in source, so the start depends on that port
  // being free.
  auto service = AccountService::start(kNativeUiPort);
  ASSERT_TRUE(service) << service.error().to_string();
  NativeUiPage::install(**service);
  auto source = viewer::bridge::ui_source_from_env();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->url, (*service)->base_url() + "/native-ui");
  // A URL with the same origin but another path than the page's is accepted.
  EXPECT_TRUE(source->allows((*service)->base_url() + "/"));
  EXPECT_EQ(call(**service, "GET", "/native-ui").status, 200);
}

}  // namespace
}  // namespace qs::local_services
