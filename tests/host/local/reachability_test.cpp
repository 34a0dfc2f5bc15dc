/*
 * Compares the text that Reachability::serialize appends to a caller's string with exact JSON,
 * which fixes key order, number spelling and null for absent values. The initial record, a table
 * of filled records and the address text are each checked.
 */
#include "host/local/reachability.h"

#include <gtest/gtest.h>

namespace qs::host::local::reachability {
namespace {

// serialize writes just the object, so the key and outer braces are added around it, as an
// enclosing record would do.
std::string written(const Reachability& r) {
  std::string out = "{\"reachability\":";
  Reachability::serialize(r, out);
  out += "}";
  return out;
}

TEST(Reachability, InitialRecord) {
  EXPECT_EQ(written(Reachability::initial()),
            R"({"reachability":{"state":"unknown","method":null,"publicAddress":null,"port":47821,)"
            R"("ipv6":false,"doubleNat":null,"checkedAtMs":0}})");
}

TEST(Reachability, EveryShape) {
  struct Case {
    Reachability record;
    std::string json;
  };
  // The arguments follow the key order of the JSON, so a row can be read straight against its
  // text.
  auto make = [](ReachabilityState s, std::optional<ReachabilityMethod> m, std::optional<SocketAddressV4> a,
                 std::uint16_t port, bool ipv6, std::optional<bool> dn, std::uint64_t t) {
    Reachability r;
    r.state = s;
    r.method = m;
    r.public_address = a;
    r.port = port;
    r.ipv6 = ipv6;
    r.double_nat = dn;
    r.checked_at_ms = t;
    return r;
  };
  const Case cases[] = {
      {make(ReachabilityState::Anywhere, ReachabilityMethod::Upnp, SocketAddressV4{{192, 0, 2, 7}, 47821}, 47821,
            false, false, 1760860800000),
       R"({"state":"anywhere","method":"upnp","publicAddress":"192.0.2.7:47821","port":47821,"ipv6":false,"doubleNat":false,"checkedAtMs":1760860800000})"},
      {make(ReachabilityState::Limited, ReachabilityMethod::NatPmp, SocketAddressV4{{10, 0, 0, 1}, 0}, 0, true, true,
            1),
       R"({"state":"limited","method":"nat-pmp","publicAddress":"10.0.0.1:0","port":0,"ipv6":true,"doubleNat":true,"checkedAtMs":1})"},
      {make(ReachabilityState::Anywhere, ReachabilityMethod::Pcp, SocketAddressV4{{255, 255, 255, 255}, 65535}, 65535,
            false, std::nullopt, 18446744073709551615u),
       R"({"state":"anywhere","method":"pcp","publicAddress":"255.255.255.255:65535","port":65535,"ipv6":false,"doubleNat":null,"checkedAtMs":18446744073709551615})"},
      {make(ReachabilityState::Anywhere, ReachabilityMethod::Open, SocketAddressV4{{0, 0, 0, 0}, 1}, 47821, true,
            false, 5),
       R"({"state":"anywhere","method":"open","publicAddress":"0.0.0.0:1","port":47821,"ipv6":true,"doubleNat":false,"checkedAtMs":5})"},
      {make(ReachabilityState::Unknown, std::nullopt, std::nullopt, 47821, false, false, 7),
       R"({"state":"unknown","method":null,"publicAddress":null,"port":47821,"ipv6":false,"doubleNat":false,"checkedAtMs":7})"},
  };
  for (const auto& c : cases) {
    std::string out;
    Reachability::serialize(c.record, out);
    EXPECT_EQ(out, c.json);
  }
}

// Twelve address digits, three dots, a colon and five port digits make 12 + 3 + 1 + 5 = 21.
TEST(Reachability, LongestAddressTextIs21Characters) {
  EXPECT_EQ(to_string(SocketAddressV4{{255, 255, 255, 255}, 65535}).size(), 21u);
  EXPECT_EQ(to_string(SocketAddressV4{{1, 2, 3, 4}, 0}), "1.2.3.4:0");
}

// The leading x must survive: a serialize that assigned to the buffer would wipe out text an
// enclosing record had already written.
TEST(Reachability, AppendsToWhatTheBufferHolds) {
  std::string out = "x";
  Reachability::serialize(Reachability::initial(), out);
  EXPECT_EQ(out.front(), 'x');
  EXPECT_EQ(out.substr(1, 9), "{\"state\":");
  EXPECT_EQ(out.back(), '}');
}

}  // namespace
}  // namespace qs::host::local::reachability
