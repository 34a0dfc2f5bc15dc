// Session grants: the service's answer, connect links both ways, relay lists
// and the masked printed forms.
#include "viewer/app/grant.h"

#include <gtest/gtest.h>

#include <sstream>

#include "protocol/json/wire.h"

namespace qs::viewer {
namespace {

using protocol::JsonValue;

// ASSERT_TRUE cannot be used in a function that returns a value, so a bad text is reported here
// and the test goes on with a null value.
JsonValue parse(const std::string& text) {
  auto v = protocol::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(JsonValue());
}

// The optional values are present too. The channel chan-9 differs from the default device:pc-1 on
// purpose, so a reader that ignored the given channel would be noticed.
JsonValue full_answer() {
  return parse(R"({"device":{"id":"pc-1","name":"Desk","platform":"linux"},"channel":"chan-9","ticket":"T",)"
               R"("key":"K","realtime":{"url":"https://rt.example.test","anonKey":"A"},)"
               R"("iceServers":[{"urls":["turn:r.test:3478"],"username":"u","credential":"c"}]})");
}

// The session is the second argument and not part of the answer, since the client picks that id
// before it asks for the grant.
TEST(GrantFromApp, ReadsAFullAnswer) {
  auto g = grant::from_app(full_answer(), "sess-1");
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_EQ(g->device, "pc-1");
  EXPECT_EQ(g->name, "Desk");
  EXPECT_EQ(g->session, "sess-1");
  EXPECT_EQ(g->channel, "chan-9");
  EXPECT_EQ(g->ticket, "T");
  EXPECT_EQ(g->key, "K");
  EXPECT_EQ(g->realtime, (Realtime{"https://rt.example.test", "A"}));
  ASSERT_EQ(g->ice_servers.size(), 1u);
  EXPECT_EQ(g->ice_servers[0], (IceServer{{"turn:r.test:3478"}, "u", "c"}));
  EXPECT_EQ(g->platform, HostPlatform::linux);
}

// Only the required values are sent. The channel is then built as "device:" plus the id, and the
// name becomes Computer, whereas a link without a name gives Host.
TEST(GrantFromApp, DefaultsForMissingOptionalValues) {
  auto g = grant::from_app(
      parse(R"({"device":{"id":"pc-2"},"ticket":"T","key":"K","realtime":{"url":"u","anonKey":"a"}})"), "s");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->channel, "device:pc-2");
  EXPECT_EQ(g->name, "Computer");
  EXPECT_TRUE(g->ice_servers.empty());
  EXPECT_FALSE(g->platform);
}

// Holds the exact text expected for the first value that is missing, even if later ones are
// missing as well.
struct MissingCase {
  std::string answer;
  std::string error;
};

TEST(GrantFromApp, FailsOnTheFirstMissingValueInOrder) {
  // The order is computer, ticket, key, signaling address, signaling key. An empty string or a
  // value of the wrong type counts as missing: with the id "" and the ticket T the error names the
  // computer, although the key is absent too. An array in place of the object is treated like an
  // empty object.
  const MissingCase cases[] = {
      {R"({})", "the grant has no computer"},
      {R"([1,2])", "the grant has no computer"},
      {R"({"device":{"id":""},"ticket":"T"})", "the grant has no computer"},
      {R"({"device":{"id":7},"ticket":"T"})", "the grant has no computer"},
      {R"({"device":{"id":"d"},"ticket":""})", "the grant has no ticket"},
      {R"({"device":{"id":"d"},"ticket":5,"key":"K"})", "the grant has no ticket"},
      {R"({"device":{"id":"d"},"ticket":"T"})", "the grant has no key"},
      {R"({"device":{"id":"d"},"ticket":"T","key":"K","realtime":{"url":""}})", "the grant has no signaling address"},
      {R"({"device":{"id":"d"},"ticket":"T","key":"K","realtime":"x"})", "the grant has no signaling address"},
      {R"({"device":{"id":"d"},"ticket":"T","key":"K","realtime":{"url":"u"}})", "the grant has no signaling key"},
      {R"({"device":{"id":"d"},"ticket":"T","key":"K","realtime":{"url":"u","anonKey":""}})",
       "the grant has no signaling key"},
  };
  for (const auto& c : cases) {
    auto g = grant::from_app(parse(c.answer), "s");
    ASSERT_FALSE(g) << c.answer;
    EXPECT_EQ(g.error().to_string(), c.error) << c.answer;
  }
  // A null answer, as a 204 would give, must end in the same error and not in a crash.
  EXPECT_EQ(grant::from_app(JsonValue(), "s").error().to_string(), "the grant has no computer");
}

// For the optional texts empty is not the same as missing: a present "" is kept and gets no
// default. Platform names are matched by letter case, so Linux is unknown and left unset. A null
// relay list reads as an empty one.
TEST(GrantFromApp, EmptyChannelAndNameAreKeptAndOddPlatformsAreUnknown) {
  auto g = grant::from_app(parse(R"({"device":{"id":"d","name":"","platform":"Linux"},"channel":"","ticket":"T",)"
                                 R"("key":"K","realtime":{"url":"u","anonKey":"a"},"iceServers":null})"),
                           "s");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->channel, "");
  EXPECT_EQ(g->name, "");
  EXPECT_FALSE(g->platform);
  EXPECT_TRUE(g->ice_servers.empty());
}

// The arguments are raw JSON, so strings bring their own quotes. This lets a row pass an array, a
// single string or a value that must be rejected.
std::string entry(const std::string& urls, const std::string& user = "\"u\"", const std::string& cred = "\"c\"") {
  return R"({"urls":)" + urls + R"(,"username":)" + user + R"(,"credential":)" + cred + "}";
}

struct RelayCase {
  std::string name;
  std::string json;
  std::vector<std::vector<std::string>> urls;  // the kept servers' URLs
};

// Each row gives JSON text to relay_servers and lists which URLs must be left, grouped by server.
TEST(RelayServers, KeepsOnlyUsableTurnEntries) {
  const std::string q = "\"";
  const std::string long_url = "turn:" + std::string(252, 'a');  // 257 bytes
  const std::string max_url = "turn:" + std::string(251, 'a');   // 256 bytes
  std::string ten = "[";
  // Builds an array from "turn:h0" to "turn:h9", two more URLs than a server may keep.
  for (int i = 0; i < 10; ++i) ten += (i ? ",\"turn:h" : "\"turn:h") + std::to_string(i) + "\"";
  ten += "]";
  std::string six;
  // The six entries are joined without outer brackets, so that a row can put other entries in
  // front of them.
  for (int i = 0; i < 6; ++i) six += (i ? "," : "") + entry("[\"turn:s" + std::to_string(i) + "\"]");
  // At most four servers are kept, each with up to eight URLs of no more than 256 bytes. Username
  // and credential may have 512 bytes; an empty username or a 513-byte credential drops the entry.
  // Dropped entries take no place, so four good ones still follow. A URL must start with turn: or
  // turns: in lower case, which lets a bare "turn:" through but not "turns" or "TURN:x". An entry
  // without a usable URL disappears.
  const RelayCase cases[] = {
      {"not json", "[", {}},
      {"not an array", entry("[\"turn:a\"]"), {}},
      {"six keep four", "[" + six + "]", {{"turn:s0"}, {"turn:s1"}, {"turn:s2"}, {"turn:s3"}}},
      {"skipped entries do not count",
       "[" + entry("[\"stun:x\"]") + "," + entry("[\"turn:a\"]", "\"\"") + "," +
           entry("[\"turn:a\"]", "\"u\"", q + std::string(513, 'c') + q) + "," + six + "]",
       {{"turn:s0"}, {"turn:s1"}, {"turn:s2"}, {"turn:s3"}}},
      {"single string", "[" + entry("\"turns:one\"") + "]", {{"turns:one"}}},
      {"ten keep eight", "[" + entry(ten) + "]",
       {{"turn:h0", "turn:h1", "turn:h2", "turn:h3", "turn:h4", "turn:h5", "turn:h6", "turn:h7"}}},
      {"lengths and prefixes",
       "[" + entry("[\"" + long_url + "\",\"turns\",\"turn:\",\"" + max_url + "\",\"TURN:x\",5,null]") + "]",
       {{"turn:", max_url}}},
      {"missing urls", R"([{"username":"u","credential":"c"}])", {}},
      {"512-byte secrets", "[" + entry("[\"turn:a\"]", q + std::string(512, 'u') + q, q + std::string(512, 'c') + q) +
                               "]",
       {{"turn:a"}}},
      {"non-object elements", R"([1,"turn:x",null,[]])", {}},
  };
  for (const auto& c : cases) {
    // There is no error result: text that is not JSON or not an array simply gives no servers.
    auto servers = grant::relay_servers(c.json);
    std::vector<std::vector<std::string>> urls;
    for (const auto& s : servers) urls.push_back(s.urls);
    EXPECT_EQ(urls, c.urls) << c.name;
  }
}

// The address in rt is percent-encoded, because its colon and slashes are part of a query value.
// There is no ice key, which must read as an empty relay list.
const char* kLink =
    "quillstone://connect?device=pc-1&name=Desk&channel=chan&session=s-1&ticket=T&key=K&rt=https%3A%2F%2Frt.test&"
    "anon=A&platform=macos";

TEST(GrantFromLink, ReadsEveryKey) {
  auto g = grant::from_link(kLink);
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_EQ(g->device, "pc-1");
  EXPECT_EQ(g->name, "Desk");
  EXPECT_EQ(g->channel, "chan");
  EXPECT_EQ(g->session, "s-1");
  EXPECT_EQ(g->ticket, "T");
  EXPECT_EQ(g->key, "K");
  EXPECT_EQ(g->realtime, (Realtime{"https://rt.test", "A"}));
  EXPECT_EQ(g->platform, HostPlatform::macos);
  EXPECT_TRUE(g->ice_servers.empty());
}

struct LinkCase {
  std::string link;
  std::string error;  // empty: accepted
};

// Tries links that differ from a good one in a single respect and checks the exact message for
// each.
TEST(GrantFromLink, Table) {
  const std::string rest = "session=s&ticket=T&key=K&rt=u&anon=A";
  // The scheme may be in any letter case, but the host must be exactly connect and needs the two
  // slashes. White space around the link is dropped. In the last row ticket appears twice, and the
  // empty second one does no harm.
  const LinkCase cases[] = {
      {"quillstone://signed-in?code=x", "not a Quillstone connect link"},
      {"https://connect?device=d&" + rest, "not a Quillstone connect link"},
      {"quillstone://Connect?device=d&" + rest, "not a Quillstone connect link"},
      {"quillstone:connect?device=d&" + rest, "not a Quillstone connect link"},
      {"no link at all", "invalid link"},
      {"quillstone://connect?" + rest, "link is missing `device`"},
      {"quillstone://connect?device=d&session=s&ticket=T&key=K&rt=u", "link is missing `anon`"},
      {"quillstone://connect?device=d&session=s&key=K&rt=u&anon=A", "link is missing `ticket`"},
      {"quillstone://connect?device=d&" + rest, ""},
      {"QUILLSTONE://connect?device=d&" + rest, ""},
      {"  quillstone://connect?device=d&" + rest + "\n", ""},
      {"quillstone://connect?device=d&" + rest + "&ticket=", ""},
  };
  for (const auto& c : cases) {
    auto g = grant::from_link(c.link);
    if (c.error.empty()) {
      EXPECT_TRUE(g) << c.link << ": " << g.error().to_string();
    } else {
      ASSERT_FALSE(g) << c.link;
      EXPECT_EQ(g.error().text(), c.error) << c.link;
    }
  }
  // The message is just "invalid link"; what the URL parser reported is kept apart in the causes,
  // which must not be lost.
  auto bad = grant::from_link("no link at all");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().causes().empty());
}

// A present but empty ticket is accepted here, while the service's answer rejects one. Of two key
// values the first, K, wins. The platform Windows with a capital letter and an unreadable ice
// value are dropped without failing the link.
TEST(GrantFromLink, DefaultsFirstValuesAndLooseQueryText) {
  auto g = grant::from_link(
      "quillstone://connect?device=d&session=s&ticket=&key=K&key=second&rt=u&anon=A&platform=Windows&ice=[bad");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, "Host");
  EXPECT_EQ(g->channel, "device:d");
  EXPECT_EQ(g->ticket, "");
  EXPECT_EQ(g->key, "K");
  EXPECT_FALSE(g->platform);
  EXPECT_TRUE(g->ice_servers.empty());
  // In a query value both + and %20 stand for a space, and a raw space as in "x y" is accepted
  // too.
  auto spaced = grant::from_link("quillstone://connect?device=a+b%20c&session=s&ticket=T&key=K&rt=u&anon=A&name=x y");
  ASSERT_TRUE(spaced) << spaced.error().to_string();
  EXPECT_EQ(spaced->device, "a b c");
  EXPECT_EQ(spaced->name, "x y");
}

// The values contain &, =, +, / and spaces, which would split a pair or change its meaning if a
// link carried them unescaped.
Grant sample() {
  Grant g;
  g.device = "pc 1&2=3";
  g.name = "Ann's Mac & PC = best";
  g.session = "0f8b5a43-8b35-4d6c-9c11-6b6b8bfa40a2";
  g.channel = "device:pc 1&2=3";
  g.ticket = "ab+/=cd";
  g.key = "key with spaces";
  g.realtime = {"https://rt.test/path?x=1&y=2", "anon=&key"};
  return g;
}

// Eight pairs need exactly seven & and eight =. The sample's values contain more of both, so one
// unescaped character would raise a count.
TEST(GrantToLink, WithoutRelaysOrPlatformHasEightPairs) {
  const std::string link = grant::to_link(sample());
  ASSERT_TRUE(link.starts_with("quillstone://connect?device="));
  const std::string query = link.substr(link.find('?') + 1);
  EXPECT_EQ(std::count(query.begin(), query.end(), '&'), 7);
  EXPECT_EQ(std::count(query.begin(), query.end(), '='), 8);
  EXPECT_EQ(link.find(' '), std::string::npos);
}

// One grant has neither platform nor relays and the other has both, so leaving them out and
// writing them are each tested. The whole grant is compared, which also covers fields added later
// if its equality includes them.
TEST(GrantToLink, RoundTripsThroughFromLink) {
  Grant plain = sample();
  Grant full = sample();
  full.platform = HostPlatform::windows;
  full.ice_servers = {{{"turn:a.test:3478?transport=tcp", "turns:b.test:5349"}, "user &=", "cred ="},
                      {{"turn:c"}, "u2", "c2"}};
  for (const Grant& g : {plain, full}) {
    auto back = grant::from_link(grant::to_link(g));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, g);
  }
  // Platform and relays come last in the link, in this order, and are written only when they are
  // set.
  EXPECT_TRUE(grant::to_link(full).find("&platform=windows&ice=") != std::string::npos);
}

// Each secret gets a text of its own that can be searched for. One sits in the query of the
// signaling address, so masking the key fields alone is not enough.
TEST(GrantPrinting, MasksEverySecret) {
  Grant g = sample();
  g.ticket = "TICKET-SECRET";
  g.key = "KEY-SECRET";
  g.realtime = {"https://rt.test/x?apikey=URL-SECRET", "ANON-SECRET"};
  g.ice_servers = {{{"turn:a"}, "USER-SECRET", "CRED-SECRET"}};
  std::ostringstream os;
  os << g;
  // Printing has three entry points, to_string, the stream operator and fmt, and a secret could
  // slip out through any one of them.
  for (const std::string& printed : {to_string(g), os.str(), fmt::format("{}", g)}) {
    for (const char* secret : {"TICKET-SECRET", "KEY-SECRET", "URL-SECRET", "ANON-SECRET", "USER-SECRET",
                               "CRED-SECRET"})
      EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
    // The computer and the relay URL must stay readable, so hiding the whole grant would fail too.
    EXPECT_NE(printed.find("pc 1&2=3"), std::string::npos) << printed;
    EXPECT_NE(printed.find("turn:a"), std::string::npos) << printed;
  }
}

}  // namespace
}  // namespace qs::viewer
