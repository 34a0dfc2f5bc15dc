// The default-gateway messages of the routing socket and rtnetlink, on byte
// fixtures, and the system lookup on this machine.
#include "host/port_mapping/gateway.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "tests/host/port_mapping/hex.h"

namespace qs::host::port_mapping::gateway {
namespace {

using test::hex;
using test::with_byte;

// Checks two ways of finding the default router against messages built byte by byte: a
// routing-socket query with its answer, and an rtnetlink dump. Builders make a valid message, and
// the cases vary its fields or its length. The routing socket yields one answer after foreign
// messages are read past, while a netlink dump may span datagrams, so the router found so far is
// carried from one read to the next. The last test asks the running system.
TEST(RouteSocket, GetMessageBytes) {
  const auto m = route_get_message();
  // Numbers are little-endian: 7c00 is 124, the 92-byte header plus two addresses of 16 bytes.
  Bytes expected = hex("7c00 05 04 0000 0000 03000000 05000000 00000000 01000000 00000000 00000000 00000000");
  expected.resize(92, 0);
  const Bytes sin = hex("10 02 0000 00000000 0000000000000000");
  expected.insert(expected.end(), sin.begin(), sin.end());
  expected.insert(expected.end(), sin.begin(), sin.end());
  EXPECT_EQ(Bytes(m.begin(), m.end()), expected);
}

constexpr std::int32_t kPid = 4242;

// An RTM_GET answer for kPid with destination, gateway and netmask.
Bytes route_answer(std::string_view gateway_sockaddr = "10 02 0000 c0a80101 0000000000000000",
                   std::uint32_t flags = 0x803, std::uint32_t errno_value = 0,
                   std::uint32_t addrs = 0x7) {
  Bytes m(92, 0);
  m[2] = 5;
  m[3] = 4;
  auto le = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  le(8, flags);
  le(12, addrs);
  le(16, kPid);
  le(20, 1);
  le(24, errno_value);
  // The addresses follow the header in the order destination, gateway, netmask. The list stays the
  // same when `addrs` lacks the gateway bit, so that case tests the mask and not missing bytes.
  for (std::string_view sa : {std::string_view("10 02 0000 00000000 0000000000000000"), gateway_sockaddr,
                              std::string_view("00")}) {
    Bytes b = hex(sa);
    m.insert(m.end(), b.begin(), b.end());
  }
  // With the default gateway, 92 + 16 + 16 + 1 = 125 bytes are padded to 128.
  m.resize((m.size() + 3) / 4 * 4, 0);
  // Only the low byte of the length is written, so a message built here must stay below 256 bytes.
  m[0] = static_cast<std::uint8_t>(m.size());
  return m;
}

struct RouteCase {
  std::string name;
  Bytes message;
  // Skip stands for a message that is not taken as the reply to this request; an empty Answer is
  // that reply with no usable router in it.
  route::Reading expected;
};
class RouteAnswers : public ::testing::TestWithParam<RouteCase> {};
TEST_P(RouteAnswers, Read) { EXPECT_EQ(read_route_message(GetParam().message, kPid), GetParam().expected); }

// An address of length 8 still covers the four address bytes at offset 4 and gives a router;
// length 4 ends before them and gives none.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteAnswers,
    ::testing::Values(
        RouteCase{"Gateway", route_answer(), route::Answer{IpAddr::v4(192, 168, 1, 1)}},
        RouteCase{"ShortLengthGatewayPadded", route_answer("08 02 0000 0a000001"),
                  route::Answer{IpAddr::v4(10, 0, 0, 1)}},
        RouteCase{"OtherProcess", with_byte(route_answer(), 16, 1), route::Skip{}},
        RouteCase{"OtherSequence", with_byte(route_answer(), 20, 2), route::Skip{}},
        RouteCase{"OtherType", with_byte(route_answer(), 3, 1), route::Skip{}},
        RouteCase{"Short", Bytes(91, 0), route::Skip{}},
        RouteCase{"Errno", route_answer("10 02 0000 c0a80101 0000000000000000", 0x803, 3), route::Answer{}},
        RouteCase{"NoGatewayFlag", route_answer("10 02 0000 c0a80101 0000000000000000", 0x801), route::Answer{}},
        RouteCase{"NoGatewayBit", route_answer("10 02 0000 c0a80101 0000000000000000", 0x803, 0, 0x5),
                  route::Answer{}},
        RouteCase{"Loopback", route_answer("10 02 0000 7f000001 0000000000000000"), route::Answer{}},
        RouteCase{"Unspecified", route_answer("10 02 0000 00000000 0000000000000000"), route::Answer{}},
        RouteCase{"LinkAddress", route_answer("14 12 0200 0000000000000000000000000000000000"),
                  route::Answer{}},
        RouteCase{"GatewayTooShort", route_answer("04 02 0000"), route::Answer{}},
        RouteCase{"RunsOutOfBytes",
                  [] {
                    Bytes b = route_answer();
                    // 100 leaves 8 bytes after the 92-byte header, half of the first address, so
                    // the gateway is not reached.
                    b.resize(100);
                    return b;
                  }(),
                  route::Answer{}}),
    [](const auto& info) { return info.param.name; });

TEST(RouteSocket, ReadsPastForeignMessagesUpToALimit) {
  std::deque<Bytes> queue{with_byte(route_answer(), 16, 9), with_byte(route_answer(), 20, 7), route_answer()};
  auto next = [&]() -> std::optional<Bytes> {
    if (queue.empty()) return std::nullopt;
    Bytes b = queue.front();
    queue.pop_front();
    return b;
  };
  EXPECT_EQ(gateway_from_route_socket(next, kPid), IpAddr::v4(192, 168, 1, 1));

  int reads = 0;
  auto foreign = [&]() -> std::optional<Bytes> {
    ++reads;
    return with_byte(route_answer(), 16, 9);
  };
  EXPECT_EQ(gateway_from_route_socket(foreign, kPid), std::nullopt);
  // A source that keeps giving foreign messages must not hold the lookup for ever, so it gives up
  // after this many reads.
  EXPECT_EQ(reads, kRouteMaxMessages);
  EXPECT_EQ(gateway_from_route_socket([] { return std::optional<Bytes>(); }, kPid), std::nullopt);
}

// One rtnetlink route message.
Bytes netlink_route(std::uint32_t seq, std::uint8_t dst_len, std::optional<std::array<std::uint8_t, 4>> gw,
                    std::uint8_t table = RT_TABLE_MAIN, std::uint16_t type = RTM_NEWROUTE) {
  // The body is built first because the header needs its final length. With a gateway it is 12 + 3
  // * 8 = 36 bytes, so nlmsg_len is 16 + 36 = 52.
  Bytes body(sizeof(rtmsg), 0);
  rtmsg r{};
  r.rtm_family = AF_INET;
  r.rtm_dst_len = dst_len;
  r.rtm_table = table;
  r.rtm_type = RTN_UNICAST;
  std::memcpy(body.data(), &r, sizeof r);
  auto add_attr = [&](std::uint16_t t, Bytes v) {
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(v.size())), t};
    const auto* p = reinterpret_cast<const std::uint8_t*>(&a);
    body.insert(body.end(), p, p + sizeof a);
    body.insert(body.end(), v.begin(), v.end());
    body.resize(RTA_ALIGN(body.size()), 0);
  };
  // The attribute names the main table even when `table` differs, so the RT_TABLE_LOCAL case rests
  // on the header field alone.
  add_attr(RTA_TABLE, {RT_TABLE_MAIN, 0, 0, 0});
  if (gw) add_attr(RTA_GATEWAY, Bytes(gw->begin(), gw->end()));
  add_attr(RTA_OIF, {2, 0, 0, 0});
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body.size()));
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  Bytes out(NLMSG_HDRLEN, 0);
  std::memcpy(out.data(), &h, sizeof h);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes netlink_done(std::uint32_t seq) {
  nlmsghdr h{};
  h.nlmsg_len = NLMSG_LENGTH(4);
  h.nlmsg_type = NLMSG_DONE;
  h.nlmsg_seq = seq;
  Bytes out(NLMSG_LENGTH(4), 0);
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Netlink, RequestIsAnIpv4Dump) {
  const Bytes r = netlink_route_request(7);
  ASSERT_EQ(r.size(), NLMSG_LENGTH(sizeof(rtmsg)));
  nlmsghdr h;
  std::memcpy(&h, r.data(), sizeof h);
  EXPECT_EQ(h.nlmsg_type, RTM_GETROUTE);
  EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(h.nlmsg_seq, 7u);
  EXPECT_EQ(r[NLMSG_HDRLEN], AF_INET);
}

TEST(Netlink, DefaultRouteAmongOthers) {
  // The /24 route is not a default route, and of the two default routes the first is kept. The
  // datagram has no end message, so the reading is More.
  const Bytes d = cat({netlink_route(1, 24, std::nullopt), netlink_route(1, 0, {{192, 168, 1, 1}}),
                       netlink_route(1, 0, {{10, 9, 9, 9}})});
  EXPECT_EQ(read_netlink_routes(d, 1, std::nullopt), (netlink::Reading{netlink::More{IpAddr::v4(192, 168, 1, 1)}}));
  // The router found in an earlier datagram is passed in and comes back when the dump ends.
  EXPECT_EQ(read_netlink_routes(netlink_done(1), 1, IpAddr::v4(192, 168, 1, 1)),
            (netlink::Reading{netlink::Done{IpAddr::v4(192, 168, 1, 1)}}));
}

TEST(Netlink, SkipsWhatIsNotTheMainDefaultRoute) {
  // In order: another sequence, another table, a loopback router, no router at all, and the end of
  // the dump.
  const Bytes d = cat({netlink_route(2, 0, {{1, 1, 1, 1}}), netlink_route(1, 0, {{2, 2, 2, 2}}, RT_TABLE_LOCAL),
                       netlink_route(1, 0, {{127, 0, 0, 1}}), netlink_route(1, 0, std::nullopt), netlink_done(1)});
  EXPECT_EQ(read_netlink_routes(d, 1, std::nullopt), (netlink::Reading{netlink::Done{}}));
}

// A bad message length hides where the next message starts, so the dump ends without a router. A
// bad attribute length costs only that route, and reading goes on.
TEST(Netlink, MalformedEndsTheDump) {
  Bytes d = netlink_route(1, 0, {{192, 168, 1, 1}});
  d[0] = 0xFF;  // longer than the datagram
  EXPECT_EQ(read_netlink_routes(d, 1, std::nullopt), (netlink::Reading{netlink::Done{}}));
  Bytes a = netlink_route(1, 0, {{192, 168, 1, 1}});
  a[NLMSG_HDRLEN + sizeof(rtmsg)] = 0xFF;  // attribute longer than the message
  EXPECT_EQ(read_netlink_routes(a, 1, std::nullopt), (netlink::Reading{netlink::More{}}));
}

TEST(Netlink, SystemLookupGivesNoneOrAUsableRouter) {
  // Reads this machine's routing table; sends nothing to the gateway.
  const auto gw = default_gateway_job();
  if (gw) {
    EXPECT_TRUE(usable_gateway(*gw));
  }
}

}  // namespace
}  // namespace qs::host::port_mapping::gateway
