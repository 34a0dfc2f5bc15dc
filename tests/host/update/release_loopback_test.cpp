// The release call against the loopback stand-in.
#include <gtest/gtest.h>

#include "host/update/release.h"
#include "tools/local-services/account_service.h"

namespace qs::host::update {
namespace {

using local_services::AccountService;
using local_services::ScriptedReply;
using namespace std::chrono_literals;

// Accepts anything but empty text, so the form of a version never decides a result here.
bool any_version(std::string_view v) { return !v.empty(); }

TEST(UpdateCheck, AgainstTheStandIn) {
  auto started = AccountService::start();
  ASSERT_TRUE(started);
  auto& service = **started;
  // The windows element and the bare 7 come first, so the call has to pass over both to reach the
  // macos one.
  service.set_reply("GET", "/api/app/release",
                    ScriptedReply::json(200, R"({"version":"0.1.88","files":[{"platform":"windows","version":"0.1.88"},)"
                                             R"(7,{"platform":"macos","version":"0.1.88","name":"Q.dmg","size":5}]})"));
  // This base ends in a slash, unlike the later calls, and the request must still arrive at the
  // scripted path.
  auto entry = check(service.base_url() + "/", 5s, any_version);
  ASSERT_TRUE(entry) << entry.error().reason;
  EXPECT_EQ(entry->name, "Q.dmg");
  EXPECT_EQ(entry->size, 5u);
  EXPECT_EQ(service.requests().at(0).header("user-agent"), "quillstone-host/0.1.87-macos");

  // A bad status counts as a network failure even with valid JSON; a 200 whose body is no manifest
  // is a manifest failure.
  service.set_reply("GET", "/api/app/release", ScriptedReply::json(500, "{}"));
  EXPECT_EQ(check(service.base_url(), 5s, any_version).error(), network_failure());
  service.set_reply("GET", "/api/app/release", ScriptedReply::html(200, "<html></html>"));
  EXPECT_EQ(check(service.base_url(), 5s, any_version).error(), manifest_failure());

  service.set_reply("GET", "/downloads/Q.dmg", ScriptedReply::text(200, std::string(100, 'z')));
  EXPECT_EQ(http_get(*download_url(service.base_url(), *entry), 5s)->body.size(), 100u);
  // The limit of 99 is one below the 100-byte body, so the download that just succeeded now fails.
  EXPECT_FALSE(http_get(*download_url(service.base_url(), *entry), 5s, 99));
  service.set_reply("GET", "/downloads/Q.dmg", ScriptedReply::text(404, "gone"));
  EXPECT_FALSE(http_get(*download_url(service.base_url(), *entry), 5s));
}

}  // namespace
}  // namespace qs::host::update
