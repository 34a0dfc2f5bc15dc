// The STUN stand-in answers Binding requests from the address and port a
// CHANGE-REQUEST asks for, names its other address, and misbehaves when told.
#include "tools/local-services/stun_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/process.h"

#include "tests/support/udp_socket.h"
#include "transport/ice/stun.h"

namespace qs::local_services {
namespace {

using namespace std::chrono_literals;
using transport::IpAddr;
using transport::SocketAddr;
namespace stun = ice::stun;

// Each test gets a new server and client socket, so behaviour set in one test and requests
// recorded there do not reach the next.
class StunStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = StunServer::start();
    ASSERT_TRUE(s) << s.error().to_string();
    server = std::move(*s);
    ASSERT_TRUE(client.ok());
  }

  // Sends a Binding request (with CHANGE-REQUEST when asked) and returns
  // the answer's sender and message, if one comes within `wait`.
  std::optional<std::pair<SocketAddr, stun::Message>> ask(std::optional<stun::ChangeRequest> change,
                                                          std::chrono::milliseconds wait = 2s) {
    stun::Message req(stun::Class::Request, stun::kBinding);
    if (change) req.add_change_request(*change);
    // ask() returns a value, so it can only use EXPECT macros and has to leave by itself when
    // there is nothing to return.
    EXPECT_TRUE(client.send(server->address(), req.encode()));
    auto got = client.receive(wait);
    // Silence is not a failure here: tests that expect a dropped request check for the empty
    // result.
    if (!got) return std::nullopt;
    auto m = stun::Message::decode(got->second);
    EXPECT_TRUE(m);
    if (!m) return std::nullopt;
    // Ties the answer to this request, so a late answer to an earlier one would be noticed.
    EXPECT_EQ(m->transaction_id(), req.transaction_id());
    return std::pair{got->first, *m};
  }

  std::unique_ptr<StunServer> server;
  test::UdpSocket client;
};

TEST_F(StunStandIn, AnswersFromItsAddressWithMappedAndOtherAddress) {
  auto a = ask(std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, server->address());
  EXPECT_EQ(a->second.message_class(), stun::Class::SuccessResponse);
  // Nothing translates addresses on loopback, so the mapped address is the client's own. A missing
  // attribute becomes a default SocketAddr and fails the comparison.
  EXPECT_EQ(a->second.xor_address(stun::attr::kXorMappedAddress).value_or(SocketAddr()), client.local());
  EXPECT_EQ(a->second.address(stun::attr::kOtherAddress).value_or(SocketAddr()), server->other_address());
  EXPECT_EQ(a->second.address(stun::attr::kResponseOrigin).value_or(SocketAddr()), server->address());
  EXPECT_EQ(server->other_address().ip(), IpAddr::v4(127, 0, 0, 2));
  // The other address differs in both IP and port, so the four change requests below have four
  // distinct expected senders.
  EXPECT_NE(server->other_address().port(), server->address().port());
  EXPECT_EQ(server->url(), "stun:" + server->address().to_string());
}

// The first two flags are what the request asks for, the last two where the answer must come from.
struct ChangeCase {
  std::string name;
  bool change_ip;
  bool change_port;
  bool other_ip;    // the answer comes from the other address
  bool other_port;  // ... and/or the other port
};

class StunStandInChange : public StunStandIn, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(StunStandInChange, AnswersFromTheAskedAddress) {
  const ChangeCase& c = GetParam();
  auto a = ask(stun::ChangeRequest{c.change_ip, c.change_port});
  ASSERT_TRUE(a);
  // PortOnly, for example, expects the primary IP with the other address's port.
  const SocketAddr expected(c.other_ip ? server->other_address().ip() : server->address().ip(),
                            c.other_port ? server->other_address().port() : server->address().port());
  EXPECT_EQ(a->first, expected);
  EXPECT_EQ(a->second.address(stun::attr::kResponseOrigin).value_or(SocketAddr()), expected);
  auto recorded = server->requests();
  // The fixture starts a new server for each case, so exactly one request is on record.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].change_ip, c.change_ip);
  EXPECT_EQ(recorded[0].change_port, c.change_port);
  EXPECT_EQ(recorded[0].from, client.local());
}

// The generator turns each case's name into the end of its test name, which may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, StunStandInChange,
                         ::testing::Values(ChangeCase{"Neither", false, false, false, false},
                                           ChangeCase{"PortOnly", false, true, false, true},
                                           ChangeCase{"AddressOnly", true, false, true, false},
                                           ChangeCase{"Both", true, true, true, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(StunStandIn, DropsChangeRequestsWhenTold) {
  server->set_behaviour({.answer_plain = true, .answer_change = false});
  // An expected silence takes the whole wait, so it is kept short.
  EXPECT_FALSE(ask(stun::ChangeRequest{true, true}, 300ms));
  EXPECT_TRUE(ask(std::nullopt));
  // The dropped request is recorded as well as the answered one.
  EXPECT_EQ(server->requests().size(), 2u);
}

TEST_F(StunStandIn, DropsPlainRequestsWhenTold) {
  server->set_behaviour({.answer_plain = false});
  EXPECT_FALSE(ask(std::nullopt, 300ms));
}

TEST_F(StunStandIn, CanActLikeAServerWithoutASecondAddress) {
  // Unlike the dropping case above, the request is answered, but from the primary address although
  // both changes were asked for.
  server->set_behaviour({.honour_change = false, .other_address = false});
  auto a = ask(stun::ChangeRequest{true, true});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, server->address());
  EXPECT_FALSE(a->second.has(stun::attr::kOtherAddress));
}

TEST_F(StunStandIn, CanReportAnotherAddressAsANatWould) {
  // Only the IP is replaced; the reported port stays the client's.
  server->set_behaviour({.mapped_ip = IpAddr::v4(127, 0, 0, 9)});
  auto a = ask(std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->second.xor_address(stun::attr::kXorMappedAddress).value_or(SocketAddr()),
            SocketAddr(IpAddr::v4(127, 0, 0, 9), client.local().port()));
}

TEST_F(StunStandIn, IgnoresWhatIsNotABindingRequest) {
  // Five bytes are fewer than the 20-byte STUN header.
  const std::vector<std::uint8_t> junk = {0x16, 0xfe, 0xfd, 0, 0};
  ASSERT_TRUE(client.send(server->address(), junk));
  // Right method, wrong class: STUN indications get no response.
  stun::Message indication(stun::Class::Indication, stun::kBinding);
  ASSERT_TRUE(client.send(server->address(), indication.encode()));
  // One wait covers both messages; the request after it shows that neither stopped the server.
  EXPECT_FALSE(client.receive(300ms));
  EXPECT_TRUE(ask(std::nullopt)) << "still serving";
}

}  // namespace
}  // namespace qs::local_services

namespace qs::local_services {
namespace {

// qs-stun-server prints where it listens, serves, and ends on SIGTERM.
TEST(StunServerProgram, ServesUntilTerminated) {
  auto out = make_pipe();
  ASSERT_TRUE(out);
  SpawnOptions o;
  o.argv = {QS_STUN_SERVER_PROGRAM};
  o.search_path = false;
  // The write end becomes the child's standard output.
  o.fds = {{1, out->write.get()}};
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error().to_string();
  // With the parent's copy closed, a child that dies before printing a newline gives end of file
  // instead of blocking the read loop.
  out->write.reset();

  std::string line;
  char c = 0;
  while (line.size() < 200 && ::read(out->read.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  const auto other_at = line.find(" other ");
  ASSERT_TRUE(line.starts_with("stun ") && other_at != std::string::npos) << line;
  auto primary = SocketAddr::parse(line.substr(5, other_at - 5));
  auto other = SocketAddr::parse(line.substr(other_at + 7));
  ASSERT_TRUE(primary && other) << line;

  test::UdpSocket client;
  stun::Message req(stun::Class::Request, stun::kBinding);
  ASSERT_TRUE(client.send(*primary, req.encode()));
  auto got = client.receive();
  ASSERT_TRUE(got);
  auto m = stun::Message::decode(got->second);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->address(stun::attr::kOtherAddress).value_or(SocketAddr()), *other);

  ASSERT_TRUE(child->signal(SIGTERM));
  auto status = child->wait();
  ASSERT_TRUE(status);
  // Success is expected after the signal, so the program has to handle SIGTERM and exit normally
  // rather than die from it.
  EXPECT_TRUE(status->success()) << status->to_string();
}

TEST(StunServerProgram, RefusesAddressesOffLoopback) {
  SpawnOptions o;
  // The second address is a loopback one and the two differ, so only the first can cause the
  // refusal.
  o.argv = {QS_STUN_SERVER_PROGRAM, "192.0.2.1", "127.0.0.2"};
  o.search_path = false;
  auto r = run_capture(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 2);
  EXPECT_EQ(r->err, "error: give two different loopback addresses\n");
}

}  // namespace
}  // namespace qs::local_services
