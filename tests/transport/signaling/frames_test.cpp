// Channel frames as written and read, and the WebSocket address rule.
#include <gtest/gtest.h>

#include "transport/signaling/frames.h"

namespace qs::signaling {
namespace {

// With ok false only the error is checked, and the fields after it stay empty.
struct AddressCase {
  std::string name;
  std::string url;
  bool ok;
  bool secure;
  std::string host;
  std::string port;
  std::string target;
};
// gtest prints parameters with this; without it a failure would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const AddressCase& c) { return os << c.name; }

class Address : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Address, FollowsTheRule) {
  const auto& c = GetParam();
  // The space and the & in the key would break the query if copied as they are; the expected
  // targets hold them as k+y%26z.
  auto a = websocket_address(c.url, "k y&z");
  // Compares in both directions, so a URL accepted by mistake fails here as well, and below the
  // check on ok it is certain that a holds an address.
  ASSERT_EQ(a.has_value(), c.ok) << (a ? "" : a.error().to_string());
  if (!c.ok) {
    // text() is the outer message alone, while to_string() adds the cause. The key is looked for
    // in the longer one, where it must not appear.
    EXPECT_EQ(a.error().text(), "invalid realtime URL");
    EXPECT_EQ(a.error().to_string().find("k y"), std::string::npos);
    return;
  }
  EXPECT_EQ(a->secure, c.secure);
  EXPECT_EQ(a->host, c.host);
  EXPECT_EQ(a->port, c.port);
  EXPECT_EQ(a->target, c.target);
}

// The URL's own path is replaced by the realtime one, but its query is kept and stands before the
// key. Plain http is accepted for a loopback host only, while ws to a remote host is raised to a
// secure connection and keeps its port, 8080. A bracketed IPv6 host loses its brackets.
INSTANTIATE_TEST_SUITE_P(
    Urls, Address,
    ::testing::Values(
        AddressCase{"HttpLoopbackKeepsPort", "http://127.0.0.1:54321", true, false, "127.0.0.1", "54321",
                    "/realtime/v1/websocket?apikey=k+y%26z&vsn=1.0.0"},
        AddressCase{"HttpsWithPathAndQuery", "https://rt.example.com/some/path?a=1", true, true, "rt.example.com",
                    "443", "/realtime/v1/websocket?a=1&apikey=k+y%26z&vsn=1.0.0"},
        AddressCase{"WsBecomesWss", "ws://rt.example.com:8080", true, true, "rt.example.com", "8080",
                    "/realtime/v1/websocket?apikey=k+y%26z&vsn=1.0.0"},
        AddressCase{"HttpLocalhostDefaultPort", "http://localhost", true, false, "localhost", "80",
                    "/realtime/v1/websocket?apikey=k+y%26z&vsn=1.0.0"},
        AddressCase{"HttpIpv6Loopback", "http://[::1]:9000/", true, false, "::1", "9000",
                    "/realtime/v1/websocket?apikey=k+y%26z&vsn=1.0.0"},
        AddressCase{"PlainToRemoteHostRefused", "http://rt.example.com", false, false, "", "", ""},
        AddressCase{"NotAbsolute", "/realtime", false, false, "", "", ""},
        AddressCase{"NoHost", "https:opaque", false, false, "", "", ""}),
    [](const auto& info) { return info.param.name; });

struct NormalCase {
  std::string url;
  std::string normal;  // empty: the URL does not parse
};

TEST(NormalizedUrl, SpellingsOfOneAddressMeet) {
  // Scheme and host lose their capitals, the scheme's own default port goes, and dot segments are
  // resolved: /a/./b/../c becomes /a/c. Port 443 is the default for https but not for http, so
  // there it stays. Path and query keep their case, since a server may tell /Realtime from
  // /realtime.
  const NormalCase cases[] = {
      {"https://RT.Example.COM/realtime", "https://rt.example.com/realtime"},
      {"HTTPS://rt.example.com:443/realtime", "https://rt.example.com/realtime"},
      {"https://rt.example.com:/realtime", "https://rt.example.com/realtime"},
      {"https://rt.example.com", "https://rt.example.com/"},
      {"http://rt.example.com:80/a/./b/../c", "http://rt.example.com/a/c"},
      {"wss://rt.example.com:443/x", "wss://rt.example.com/x"},
      {"https://rt.example.com:8443/realtime", "https://rt.example.com:8443/realtime"},
      {"http://rt.example.com:443/realtime", "http://rt.example.com:443/realtime"},
      {"https://rt.example.com/realtime?B=1", "https://rt.example.com/realtime?B=1"},
      {"https://rt.example.com/Realtime", "https://rt.example.com/Realtime"},
      {"not a url", ""},
      {"/relative", ""},
  };
  for (const auto& c : cases) {
    auto n = normalized_url(c.url);
    if (c.normal.empty()) {
      EXPECT_FALSE(n.has_value()) << c.url;
    } else {
      ASSERT_TRUE(n.has_value()) << c.url;
      EXPECT_EQ(*n, c.normal) << c.url;
    }
  }
}

// The members come out sorted by name, and the ref, passed as a number, is written as a string.
// Comparing the whole text also catches a member that was added or lost.
TEST(Frames, JoinFrameByteForByte) {
  EXPECT_EQ(join_frame(channel_topic("chan-1"), "anon", 1),
            R"({"event":"phx_join","payload":{"access_token":"anon","config":{"broadcast":{"ack":false,"self":false},)"
            R"("postgres_changes":[],"presence":{"key":""}}},"ref":"1","topic":"realtime:chan-1"})");
}

TEST(Frames, HeartbeatAndBroadcast) {
  EXPECT_EQ(heartbeat_frame(2), R"({"event":"heartbeat","payload":{},"ref":"2","topic":"phoenix"})");
  protocol::JsonValue env = {{"type", "secure"}};
  // The envelope sits two levels down: the frame's payload is a broadcast named "signal", and that
  // one's payload is the envelope.
  EXPECT_EQ(broadcast_frame("realtime:c", env, 3),
            R"({"event":"broadcast","payload":{"event":"signal","payload":{"type":"secure"},"type":"broadcast"},)"
            R"("ref":"3","topic":"realtime:c"})");
}

TEST(Frames, ParseReadsMembersLeniently) {
  auto f = parse_frame(R"( {"event":5,"topic":"t","payload":{"status":"ok"}} )");
  ASSERT_TRUE(f);
  // An event that isn't a string reads as empty instead of failing the frame; event_is_text tells
  // it from a real empty string.
  EXPECT_EQ(f->event, "");
  EXPECT_FALSE(f->event_is_text);
  EXPECT_EQ(f->topic, "t");
  EXPECT_EQ(text_member(f->payload, "status"), "ok");
  EXPECT_TRUE(f->ref.is_null());
  // Valid JSON that is no object still gives a frame, with nothing in it. Only text that isn't one
  // whole JSON value, such as the two cases at the end, is refused.
  auto g = parse_frame("[1,2]");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->payload.is_null());
  EXPECT_FALSE(parse_frame(R"({"event":"x"} y)"));
  EXPECT_FALSE(parse_frame("{"));
}

TEST(Frames, TextOverTheLimitIsDropped) {
  std::string reply = R"({"event":"phx_reply","topic":"t","payload":{"status":"ok"},"ref":"1"})";
  // Padding with spaces leaves the JSON valid, so length alone decides. The limit itself is
  // allowed, and one more byte is not.
  std::string at_limit = reply + std::string(kMaxFrameTextBytes - reply.size(), ' ');
  EXPECT_TRUE(parse_frame(at_limit));
  EXPECT_FALSE(parse_frame(at_limit + " "));
}

TEST(Frames, LoopbackHosts) {
  EXPECT_TRUE(is_loopback_host("127.1.2.3"));
  EXPECT_TRUE(is_loopback_host("::1"));
  EXPECT_TRUE(is_loopback_host("localhost"));
  EXPECT_FALSE(is_loopback_host("128.0.0.1"));
  // The name must match in full; a remote host may well begin with "localhost".
  EXPECT_FALSE(is_loopback_host("localhost.example.com"));
}

}  // namespace
}  // namespace qs::signaling
