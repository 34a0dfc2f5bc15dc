/*
 * Exercises the small helpers around the transport: telling RTCP from RTP, resolving host text,
 * listing network interfaces, turning monotonic instants into NTP time, and the printed form,
 * equality and hashing of the address records. Most tests use fixed inputs, a list of interfaces
 * built by hand or a virtual clock. The exceptions read the real system, so they check only what
 * holds on any ordinary machine, such as the presence of 127.0.0.1.
 */
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <set>
#include <unordered_set>

#include "transport/ifaces.h"
#include "transport/system_instant.h"
#include "transport/transport_context.h"
#include "transport/util.h"

namespace qs {
namespace {

using transport::IpAddr;
using transport::SocketAddr;

// is_rtcp

TEST(IsRtcp, SecondByteDecides) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool rtcp;
  };
  // A second byte from 0xC0 to 0xDF means RTCP. The table tests both ends of that range and the
  // neighbours 0xBF and 0xE0, and it shows that fewer than four bytes never count, even when the
  // second byte fits.
  const std::vector<Case> cases = {
      {{0x80, 0xC8, 0x00, 0x06}, true},   // sender report
      {{0x80, 0x60, 0x00, 0x01}, false},  // RTP payload type 96
      {{0x80, 0xC8, 0x00}, false},        // too short
      {{}, false},
      {{0x80, 0xBF, 0x00, 0x00}, false},
      {{0x80, 0xC0, 0x00, 0x00}, true},
      {{0x80, 0xDF, 0x00, 0x00}, true},
      {{0x80, 0xE0, 0x00, 0x00}, false},
      {{0x81, 0xC9, 0x00, 0x07, 0xFF}, true},  // receiver report
  };
  // On failure the message shows the second byte, or 0 when the input has none.
  for (const auto& c : cases) EXPECT_EQ(util::is_rtcp(c.bytes), c.rtcp) << int(c.bytes.size() > 1 ? c.bytes[1] : 0);
}

// lookup_host (loopback names and literals only)

TEST(LookupHost, LiteralsAndLoopbackName) {
  // The first argument chooses the family, true for IPv4 and false for IPv6. A literal of the
  // other family is an error and is not converted.
  EXPECT_EQ(*util::lookup_host(true, "127.0.0.1:3478"), SocketAddr(IpAddr::v4(127, 0, 0, 1), 3478));
  EXPECT_EQ(util::lookup_host(false, "127.0.0.1:3478").error(), error::Error::ErrAddressParseFailed());
  EXPECT_EQ(*util::lookup_host(false, "[::1]:3478"), SocketAddr(IpAddr::v6_loopback(), 3478));
  EXPECT_EQ(util::lookup_host(true, "[::1]:3478").error(), error::Error::ErrAddressParseFailed());
  // The name may also resolve to ::1, so this shows that the family choice filters the results.
  EXPECT_EQ(*util::lookup_host(true, "localhost:9"), SocketAddr(IpAddr::v4(127, 0, 0, 1), 9));
}

TEST(LookupHost, TextWithoutAUsablePortIsAnIoError) {
  // None of these ends in a number that fits a port. They fail as invalid input before the host
  // part matters, which is why a good address without a port is refused like a bare name.
  for (const char* text : {"localhost", "127.0.0.1", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:65536",
                           "127.0.0.1:-1"}) {
    const auto r = util::lookup_host(true, text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), error::Kind::Io) << text;
    const auto* io = r.error().field<error::IoError>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->kind(), error::IoErrorKind::InvalidInput);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(r.error().to_string().rfind("io error: ", 0), 0u);
  }
}

// ifaces

struct FakeEntry {
  // Holds the memory that one system list node points into. The name and the address records must
  // stay where they are while the list is in use.
  std::string name;
  sockaddr_storage addr{};
  sockaddr_storage mask{};
  sockaddr_storage far{};
  // These flags decide whether the node gets a pointer or null, since the system leaves out
  // addresses that an interface does not have.
  bool has_addr = true, has_mask = false, has_far = false;
  unsigned flags = 0;
};

// Gives the IPv4 system record for an address with port 0. The text must be valid, because the
// parse result is used without a check.
sockaddr_storage v4(const char* text) {
  sockaddr_storage ss{};
  SocketAddr(*IpAddr::parse(text), 0).to_sockaddr(&ss);
  return ss;
}

// Builds a system-style list over `entries` (which must outlive it).
std::vector<ifaddrs> link_list(std::vector<FakeEntry>& entries) {
  // Sized in full at the start, because the nodes link to each other by address and growing the
  // vector would leave those links dangling. Returning it keeps the same buffer, so the links
  // still hold for the caller.
  std::vector<ifaddrs> nodes(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& e = entries[i];
    auto& n = nodes[i];
    n.ifa_name = e.name.data();
    n.ifa_flags = e.flags;
    n.ifa_addr = e.has_addr ? reinterpret_cast<sockaddr*>(&e.addr) : nullptr;
    n.ifa_netmask = e.has_mask ? reinterpret_cast<sockaddr*>(&e.mask) : nullptr;
    // The system keeps the broadcast address and the far end of a point-to-point link in the same
    // slot, so setting this one covers both. The interface flags tell which is meant.
    n.ifa_broadaddr = e.has_far ? reinterpret_cast<sockaddr*>(&e.far) : nullptr;
    n.ifa_next = i + 1 < entries.size() ? &nodes[i + 1] : nullptr;
  }
  return nodes;
}

TEST(Ifaces, ConvertsEntriesOfTheThreeFamilies) {
  // Seven entries go in: one link, three complete IP entries, two that must be dropped and one
  // with a broken name.
  std::vector<FakeEntry> entries(7);
#if defined(AF_PACKET)
  entries[0].name = "lo";
  entries[0].addr.ss_family = AF_PACKET;
#endif
  entries[1].name = "lo";
  entries[1].addr = v4("127.0.0.1");
  entries[1].mask = v4("255.0.0.0");
  entries[1].has_mask = true;
  entries[1].flags = IFF_UP | IFF_LOOPBACK;
  entries[2].name = "eth0";
  entries[2].addr = v4("10.0.0.2");
  entries[2].far = v4("10.0.0.255");
  entries[2].has_far = true;
  entries[2].flags = IFF_UP | IFF_BROADCAST;
  entries[3].name = "tun0";
  // The scope 5 is given in the address record itself and must reach the converted entry.
  SocketAddr(*IpAddr::parse("fd00::1"), 0, 0, 5).to_sockaddr(&entries[3].addr);
  SocketAddr(*IpAddr::parse("fd00::2"), 0).to_sockaddr(&entries[3].far);
  entries[3].has_far = true;
  entries[3].flags = IFF_POINTOPOINT;  // down, still listed
  entries[4].name = "unix";
  entries[4].addr.ss_family = AF_UNIX;  // other family: left out
  entries[5].name = "noaddr";
  entries[5].has_addr = false;  // left out
  entries[6].name = "bad\xFFname";
  entries[6].addr = v4("192.0.2.1");
  const auto nodes = link_list(entries);

  const auto list = ifaces::from_system_list(nodes.data());
  // The AF_UNIX entry and the one without an address are gone. The rest keep their order, so
  // list[4] comes from entries[6].
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].name, "lo");
  EXPECT_EQ(list[0].kind, ifaces::Kind::Link);
  // A link entry is listed for its name and kind only, although its node does carry an address
  // record.
  EXPECT_FALSE(list[0].addr.has_value());
  EXPECT_EQ(list[1].kind, ifaces::Kind::Ipv4);
  EXPECT_EQ(list[1].addr, SocketAddr(IpAddr::v4(127, 0, 0, 1), 0));
  EXPECT_EQ(list[1].mask, SocketAddr(IpAddr::v4(255, 0, 0, 0), 0));
  EXPECT_FALSE(list[1].hop.has_value());
  ASSERT_TRUE(list[2].hop.has_value());
  // IFF_BROADCAST on eth0 makes the slot a broadcast address, while IFF_POINTOPOINT on tun0 makes
  // it a destination.
  EXPECT_EQ(list[2].hop->type, ifaces::NextHop::Type::Broadcast);
  EXPECT_EQ(list[2].hop->addr.to_string(), "10.0.0.255:0");
  EXPECT_FALSE(list[2].mask.has_value());
  EXPECT_EQ(list[3].kind, ifaces::Kind::Ipv6);
  EXPECT_EQ(list[3].addr->scope_id(), 5u);
  ASSERT_TRUE(list[3].hop.has_value());
  EXPECT_EQ(list[3].hop->type, ifaces::NextHop::Type::Destination);
  EXPECT_EQ(list[3].hop->addr.to_string(), "[fd00::2]:0");
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, whose three bytes are EF BF
  // BD.
  EXPECT_EQ(list[4].name, "bad\xEF\xBF\xBDname");
}

TEST(Ifaces, SystemListHasTheLoopbackAddress) {
  const auto list = ifaces::ifaces();
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  bool loopback = false;
  for (const auto& e : *list) {
    // Whatever interfaces the machine has, the kind must agree with the address family.
    switch (e.kind) {
      case ifaces::Kind::Link:
        EXPECT_FALSE(e.addr.has_value()) << e.name;
        break;
      case ifaces::Kind::Ipv4:
        EXPECT_TRUE(e.addr.has_value() && e.addr->is_ipv4()) << e.name;
        break;
      case ifaces::Kind::Ipv6:
        EXPECT_TRUE(e.addr.has_value() && e.addr->is_ipv6()) << e.name;
        break;
    }
    // An entry without an address compares unequal here, so link entries need no check of their
    // own. Port 0 is what the conversion gives to interface addresses.
    if (e.addr == SocketAddr(IpAddr::v4(127, 0, 0, 1), 0)) loopback = true;
  }
  EXPECT_TRUE(loopback);
}

// SystemInstant

TEST(SystemInstant, NtpTimestamps) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // The value is arbitrary. It only marks the monotonic moment that is paired with a wall time,
  // and later instants are measured from it.
  const time::SystemInstant::Instant anchor{nanoseconds(123'456'789)};
  // Taken at 1970-01-01 00:00:00.5 UTC.
  const time::SystemInstant at(anchor, 0, 500'000'000);
  // The upper 32 bits are seconds since 1900 and the lower 32 the fraction. 1970 lies 2208988800
  // seconds after 1900, and half a second is 2^31, or 2147483648.
  EXPECT_EQ(at.ntp(anchor), (std::uint64_t{2208988800} << 32) | 2147483648u);
  // An earlier instant gives the anchor's own time.
  EXPECT_EQ(at.ntp(anchor - milliseconds(400)), at.ntp(anchor));
  // 1.25 s later: 1.75 s after the epoch (nanoseconds carry into seconds).
  EXPECT_EQ(at.ntp(anchor + milliseconds(1250)), (std::uint64_t{2208988801} << 32) | 3221225472u);
  // The fraction rounds down: 1 s - 1 ns is 4294967291.7 units of 2^-32 s.
  const time::SystemInstant whole(anchor, 10, 0);
  EXPECT_EQ(whole.ntp(anchor + nanoseconds(999'999'999)) & 0xFFFFFFFFu, 4294967291u);
  // The NTP era wraps at 2^32 seconds (2036-02-07 06:28:16 UTC).
  const time::SystemInstant era(anchor, 4294967296ull - 2208988800ull, 0);
  // The seconds add up to exactly 2^32, which no longer fits the upper half and leaves 0.
  EXPECT_EQ(era.ntp(anchor), 0u);
  // Nanoseconds of a second or more given at creation carry over.
  const time::SystemInstant carried(anchor, 0, 1'500'000'000);
  // 1,500,000,000 ns becomes one second and 500,000,000 ns, so the nanosecond part stays below a
  // full second.
  EXPECT_EQ(carried.wall_secs(), 1u);
  EXPECT_EQ(carried.wall_nanos(), 500'000'000u);
  // A wall clock before the epoch counts as the epoch.
  const time::SystemInstant early(anchor, std::chrono::system_clock::time_point(-std::chrono::seconds(5)));
  EXPECT_EQ(early.ntp(anchor), std::uint64_t{2208988800} << 32);
}

TEST(SystemInstant, NowReadsBothClocksOfTheClockGiven) {
  VirtualClock clock(WallTime(std::chrono::seconds(1'700'000'000)));
  // Advancing before the reading shows that the 250 ms reach the wall time as well as the
  // monotonic one.
  clock.advance(std::chrono::milliseconds(250));
  const time::SystemInstant at = time::SystemInstant::now(clock);
  EXPECT_EQ(at.wall_secs(), 1'700'000'000u);
  EXPECT_EQ(at.wall_nanos(), 250'000'000u);
  clock.advance(std::chrono::seconds(3));
  // 0.25 s plus 3 s gives 3.25 s, so the whole seconds end in 3. The sum with the 1900 offset is
  // 3,908,988,803 and still fits in 32 bits.
  EXPECT_EQ(at.ntp(clock.now()) >> 32, 1'700'000'003u + 2208988800u);
}

TEST(SystemInstant, NowMatchesTheWallClock) {
  const time::SystemInstant now = time::SystemInstant::now();
  const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // The wall clock is read second, so it may be later but not earlier. The next line allows up to
  // five seconds between the two readings on a slow machine.
  EXPECT_LE(static_cast<std::int64_t>(now.wall_secs()), wall);
  EXPECT_GE(static_cast<std::int64_t>(now.wall_secs()) + 5, wall);
  // The mask drops the era, as the 32-bit seconds field does.
  EXPECT_EQ(now.ntp(now.instant()) >> 32, (now.wall_secs() + 2208988800u) & 0xFFFFFFFFu);
}

// Transport records

TEST(TransportRecords, DiagnosticFormsEqualityAndHash) {
  using transport::EcnCodepoint;
  using transport::FourTuple;
  using transport::TransportContext;
  using transport::TransportProtocol;
  const SocketAddr local(IpAddr::v4(127, 0, 0, 1), 5000);
  const SocketAddr peer(IpAddr::v6_loopback(), 6000);

  EXPECT_EQ(transport::to_string(TransportProtocol::UDP), "UDP");
  EXPECT_EQ(transport::to_string(TransportProtocol::TCP), "TCP");
  EXPECT_EQ(transport::to_string(EcnCodepoint::Ect0), "Ect0");
  EXPECT_EQ(transport::to_string(EcnCodepoint::Ect1), "Ect1");
  EXPECT_EQ(transport::to_string(EcnCodepoint::Ce), "Ce");
  // The numbers are the two ECN bits as they stand in the IP header, where Ect1 is 1 and Ect0 is
  // 2, so reordering the enumerators would break the conversion.
  EXPECT_EQ(static_cast<int>(EcnCodepoint::Ect1), 1);
  EXPECT_EQ(static_cast<int>(EcnCodepoint::Ect0), 2);
  EXPECT_EQ(static_cast<int>(EcnCodepoint::Ce), 3);
  EXPECT_EQ(transport::ecn_from_bits(0), std::nullopt);
  EXPECT_EQ(transport::ecn_from_bits(2), EcnCodepoint::Ect0);
  // Only the low two bits count: 0xB7 is 10110111 in binary and ends in 11, which is 3.
  EXPECT_EQ(transport::ecn_from_bits(0xB7), EcnCodepoint::Ce);

  TransportContext ctx{local, peer, TransportProtocol::TCP, std::nullopt};
  EXPECT_EQ(ctx.debug_string(),
            "TransportContext { local_addr: 127.0.0.1:5000, peer_addr: [::1]:6000, transport_protocol: TCP, ecn: None }");
  ctx.ecn = EcnCodepoint::Ect0;
  EXPECT_EQ(ctx.debug_string(),
            "TransportContext { local_addr: 127.0.0.1:5000, peer_addr: [::1]:6000, transport_protocol: TCP, ecn: Some(Ect0) }");

  const FourTuple t{local, peer};
  EXPECT_EQ(t.debug_string(), "FourTuple { local_addr: 127.0.0.1:5000, peer_addr: [::1]:6000 }");
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(t, (FourTuple{local, peer}));
  EXPECT_NE(t, (FourTuple{peer, local}));
  // The same address and port with another scope is a different peer.
  EXPECT_NE(t, (FourTuple{local, SocketAddr(IpAddr::v6_loopback(), 6000, 0, 3)}));
  // The second element repeats the first, while the swapped pair is a separate key, so two remain.
  std::unordered_set<FourTuple> table = {t, FourTuple{local, peer}, FourTuple{peer, local}};
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(std::hash<FourTuple>{}(t), std::hash<FourTuple>{}(FourTuple{local, peer}));
}

}  // namespace
}  // namespace qs
