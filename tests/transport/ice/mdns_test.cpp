/*
 * Drives the mDNS resolver by hand: the tests give it names, datagrams and instants, then poll it
 * for queries, deadlines and events. The fixture tests open no socket and use made-up times, so
 * timing checks are exact and nothing sleeps. The last test carries the same bytes over two real
 * loopback sockets, still with made-up instants. A query's life runs from resolve through
 * poll_transmit to an answer in handle_input or an expiry in handle_timeout, and its outcome is
 * read with poll_event.
 */
#include "transport/ice/mdns.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/udp_socket.h"
#include "transport/ice/dns_message.h"

namespace qs::ice {
namespace {

using namespace std::chrono_literals;
using transport::IpAddr;
using transport::SocketAddr;

// The group and the responder share a port but not an address: an answer is matched by the group's
// source port, while its IP may be that of whichever host replies.
const SocketAddr kGroup(IpAddr::v4_loopback(), 5999);
const SocketAddr kResponder(IpAddr::v4(127, 0, 0, 2), 5999);

MdnsConfig loopback_config(SocketAddr group = kGroup) {
  MdnsConfig c;
  c.groups = {group};
  return c;
}

std::vector<std::uint8_t> answer(const std::string& name, std::vector<dns::Record> extra = {},
                                 std::uint16_t flags = 0x8400) {
  dns::Message m;
  m.flags = flags;
  m.answers.push_back({name, dns::kTypeA, dns::kClassIn | dns::kClassTopBit, 120, {192, 168, 1, 20}});
  for (auto& r : extra) m.answers.push_back(std::move(r));
  return *dns::encode_message(m);
}

class Mdns : public ::testing::Test {
 protected:
  Instant t0 = Instant(std::chrono::hours(1000));
  MdnsResolver resolver{loopback_config()};

  // Empties the transmit queue, so a later call returns just what was queued since.
  std::vector<MdnsTransmit> drain() {
    std::vector<MdnsTransmit> out;
    while (auto t = resolver.poll_transmit()) out.push_back(std::move(*t));
    return out;
  }
};

// Both questions travel in one datagram, A before AAAA.
TEST_F(Mdns, QueryAsksForBothFamiliesAtTheGroup) {
  ASSERT_TRUE(resolver.resolve("3f2a9c1e-0b7d-4c55-9e61-2b8f4d0c7a11.local", t0));
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, kGroup);
  auto m = dns::parse_message(sent[0].payload);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->is_response());
  ASSERT_EQ(m->questions.size(), 2u);
  EXPECT_EQ(m->questions[0].type, dns::kTypeA);
  EXPECT_EQ(m->questions[1].type, dns::kTypeAaaa);
  EXPECT_EQ(m->questions[0].name, "3f2a9c1e-0b7d-4c55-9e61-2b8f4d0c7a11.local");
}

// The first query goes out at 0 s and is drained before counting. The resends follow at 1 s and 3
// s, so the gap doubles from 1 s to 2 s, and the failure comes at 5 s.
TEST_F(Mdns, ResendsThenFailsAfterFiveSeconds) {
  auto id = resolver.resolve("host.local", t0);
  ASSERT_TRUE(id);
  drain();
  std::vector<Duration> sends;
  Instant now = t0;
  // Time jumps straight to each deadline the resolver asks for, so the loop also proves that it
  // asks for the right ones.
  while (auto next = resolver.poll_timeout()) {
    now = *next;
    resolver.handle_timeout(now);
    for (std::size_t i = 0; i < drain().size(); ++i) sends.push_back(now - t0);
    if (auto e = resolver.poll_event()) {
      auto* failed = std::get_if<mdns_event::Failed>(&*e);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->id, *id);
      EXPECT_EQ(failed->error.kind(), error::Kind::ErrDeadlineExceeded);
      break;
    }
  }
  EXPECT_EQ(now - t0, 5s);
  EXPECT_EQ(sends, (std::vector<Duration>{1s, 3s}));
  EXPECT_EQ(resolver.pending(), 0u);
  EXPECT_FALSE(resolver.poll_timeout());
}

// The name is spelled in three different cases across the question and the two records, so
// matching must ignore case.
TEST_F(Mdns, AnswerResolvesWithEveryAddressIpv4First) {
  auto id = resolver.resolve("Host.local", t0);
  drain();
  dns::Record v6{"host.LOCAL", dns::kTypeAaaa, dns::kClassIn, 120, std::vector<std::uint8_t>(16, 0)};
  v6.data[0] = 0xfe;
  v6.data[1] = 0x80;
  v6.data[15] = 9;
  auto bytes = answer("host.local");
  dns::Message m = *dns::parse_message(bytes);
  // The AAAA record is put ahead of the A record; IPv4 coming first in the result is therefore the
  // resolver's ordering and not the message's.
  m.answers.insert(m.answers.begin(), v6);
  resolver.handle_input(t0 + 10ms, kResponder, *dns::encode_message(m));
  auto e = resolver.poll_event();
  ASSERT_TRUE(e);
  auto* ok = std::get_if<mdns_event::Resolved>(&*e);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->id, *id);
  ASSERT_EQ(ok->addresses.size(), 2u);
  EXPECT_EQ(ok->addresses[0], IpAddr::v4(192, 168, 1, 20));
  EXPECT_EQ(ok->addresses[1].to_string(), "fe80::9");
  // A resolved query leaves no resend timer behind.
  EXPECT_FALSE(resolver.poll_timeout());
}

TEST_F(Mdns, IgnoresWhatIsNotAnAnswerToAPendingName) {
  resolver.resolve("host.local", t0).value();
  drain();
  // From another port than the group's.
  resolver.handle_input(t0, SocketAddr(IpAddr::v4_loopback(), 6000), answer("host.local"));
  // Another name.
  resolver.handle_input(t0, kResponder, answer("other.local"));
  // A query, not a response.
  resolver.handle_input(t0, kResponder, answer("host.local", {}, 0));
  // A failure code.
  resolver.handle_input(t0, kResponder, answer("host.local", {}, 0x8403));
  // Garbage.
  resolver.handle_input(t0, kResponder, std::vector<std::uint8_t>{1, 2, 3});
  // One check covers all the inputs above: none produced an event, and the query is still waiting
  // for a real answer.
  EXPECT_FALSE(resolver.poll_event());
  EXPECT_EQ(resolver.pending(), 1u);
}

// The second request joins the query already in flight instead of sending another, yet keeps its
// own id. One answer then yields two events, in the order of the requests.
TEST_F(Mdns, SameNameTwiceSendsOnceAndResolvesBoth) {
  auto a = resolver.resolve("host.local", t0);
  auto b = resolver.resolve("HOST.local", t0 + 100ms);
  EXPECT_EQ(drain().size(), 1u);
  resolver.handle_input(t0 + 200ms, kResponder, answer("host.local"));
  auto e1 = resolver.poll_event();
  auto e2 = resolver.poll_event();
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(std::get<mdns_event::Resolved>(*e1).id, *a);
  EXPECT_EQ(std::get<mdns_event::Resolved>(*e2).id, *b);
}

TEST_F(Mdns, CancelledQueryStaysQuiet) {
  auto id = resolver.resolve("host.local", t0);
  resolver.cancel(*id);
  // Ten seconds is past the 5 s limit at which a live query would have failed.
  resolver.handle_timeout(t0 + 10s);
  EXPECT_FALSE(resolver.poll_event());
}

// A name needs a label before "local" and no spaces. With max_pending at 2, the third distinct
// name is refused.
TEST_F(Mdns, RefusesNamesOutsideLocalAndAFullTable) {
  EXPECT_EQ(resolver.resolve("example.com", t0).error().kind(), error::Kind::InvalidDnsName);
  EXPECT_EQ(resolver.resolve("local", t0).error().kind(), error::Kind::InvalidDnsName);
  EXPECT_EQ(resolver.resolve("a b.local", t0).error().kind(), error::Kind::InvalidDnsName);
  MdnsConfig small = loopback_config();
  small.max_pending = 2;
  MdnsResolver r(small);
  ASSERT_TRUE(r.resolve("a.local", t0));
  ASSERT_TRUE(r.resolve("b.local", t0));
  EXPECT_EQ(r.resolve("c.local", t0).error().kind(), error::Kind::ErrTooManyQuestions);
}

using test::UdpSocket;

TEST(MdnsLoopback, ResolvesAgainstAResponderOnLoopback) {
  UdpSocket responder;
  UdpSocket querier;
  // The responder's own address serves as the group, because the resolver ignores answers that
  // come from a different port.
  MdnsResolver resolver(loopback_config(responder.local()));
  const Instant t0 = Instant(std::chrono::hours(1));
  auto id = resolver.resolve("peer-7.local", t0);
  ASSERT_TRUE(id);
  while (auto t = resolver.poll_transmit()) querier.send(t->destination, t->payload);

  // The responder answers the question it was asked, from the group port,
  // to the asking socket (a one-shot query from an ephemeral port).
  auto query = responder.receive();
  ASSERT_TRUE(query);
  auto asked = dns::parse_message(query->second);
  ASSERT_TRUE(asked);
  dns::Message reply;
  reply.flags = 0x8400;
  reply.questions = asked->questions;
  reply.answers.push_back({asked->questions[0].name, dns::kTypeA, dns::kClassIn, 120, {10, 1, 2, 3}});
  // Replies to the address the query came from, since the querier has not joined any group and
  // listens on its own port alone.
  responder.send(query->first, *dns::encode_message(reply));

  auto got = querier.receive();
  ASSERT_TRUE(got);
  resolver.handle_input(t0 + 1ms, got->first, got->second);
  auto e = resolver.poll_event();
  ASSERT_TRUE(e);
  auto& resolved = std::get<mdns_event::Resolved>(*e);
  EXPECT_EQ(resolved.id, *id);
  EXPECT_EQ(resolved.addresses, std::vector<IpAddr>{IpAddr::v4(10, 1, 2, 3)});
}

}  // namespace
}  // namespace qs::ice
