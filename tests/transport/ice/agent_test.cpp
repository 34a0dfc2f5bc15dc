// The ICE agent on a virtual network and a virtual clock: connecting with
// host, server-reflexive, peer-reflexive and relayed candidates, trickle,
// role conflicts, the state timings (disconnected, recovery, failed,
// consent expiry), ICE restart and stats.
#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/transport/ice/sim.h"
#include "transport/ice/stun.h"

namespace qs::ice::sim {
namespace {

using namespace std::chrono_literals;

// The tie-breaker is given explicitly so that the outcome of a role conflict is known beforehand.
AgentConfig config(bool controlling, std::uint64_t tie_breaker) {
  AgentConfig c;
  c.controlling = controlling;
  c.tie_breaker = tie_breaker;
  c.bind_list = {SocketAddr(IpAddr(), 0)};
  return c;
}

// Both addresses come from ranges reserved for documentation and exist only on the simulated
// network.
const IpAddr kIpA = IpAddr::v4(192, 0, 2, 1);
const IpAddr kIpB = IpAddr::v4(198, 51, 100, 7);

class AgentPair : public ::testing::Test {
 protected:
  // Sets up both peers, links their signalling and swaps credentials before either starts to
  // gather. It doesn't advance the clock, so a test can still change the peers or the network
  // before a packet moves. A failed ASSERT in here ends this helper, not the test that called it.
  void start(AgentConfig ca, AgentConfig cb, std::optional<IpAddr> nat_a = {},
             std::optional<IpAddr> nat_b = {}, IpAddr ip_a = kIpA, IpAddr ip_b = kIpB) {
    a = &net.add_peer("a", ip_a, nat_a, std::move(ca));
    b = &net.add_peer("b", ip_b, nat_b, std::move(cb));
    net.link(*a, *b);
    net.exchange_credentials(*a, *b);
    ASSERT_TRUE(a->agent->gather(net.now).has_value());
    ASSERT_TRUE(b->agent->gather(net.now).has_value());
  }
  // The limit is virtual time, so a long one costs little real time; the run ends as soon as both
  // are Connected.
  bool both_connected(Duration limit = 5s) {
    return net.run_until(
        [&] { return a->state() == State::Connected && b->state() == State::Connected; }, limit);
  }
  // Both directions carry data on the selected pair.
  void expect_data_flows() {
    // Counted first because `received` keeps earlier data. Asking for exactly one more on each
    // side also catches a packet delivered twice.
    const std::size_t ra = a->received.size(), rb = b->received.size();
    ASSERT_TRUE(a->agent->send(net.now, as_bytes("from a")).has_value());
    ASSERT_TRUE(b->agent->send(net.now, as_bytes("from b")).has_value());
    net.run(100ms);
    ASSERT_EQ(b->received.size(), rb + 1);
    ASSERT_EQ(a->received.size(), ra + 1);
    EXPECT_EQ(std::string(b->received.back().begin(), b->received.back().end()), "from a");
    EXPECT_EQ(std::string(a->received.back().begin(), a->received.back().end()), "from b");
  }
  // Keeps data flowing from both sides every 100 ms for `d`.
  void run_with_traffic(Duration d) {
    // Each round sends one packet per side and advances 100 ms, so one second means ten packets
    // each way. Send results are ignored because a test may run an agent into Failed, where send()
    // returns an error.
    for (auto end = net.now + d; net.now < end;) {
      (void)a->agent->send(net.now, as_bytes("tick"));
      (void)b->agent->send(net.now, as_bytes("tick"));
      net.run(100ms);
    }
  }
  Net net;
  // Null until start() has run; the peers themselves are created by `net`.
  Peer* a = nullptr;
  Peer* b = nullptr;
};

TEST_F(AgentPair, HostCandidatesConnectWithTrickleBothWays) {
  start(config(true, 2), config(false, 1));
  EXPECT_EQ(a->state(), State::Checking);
  ASSERT_TRUE(both_connected());
  // The virtual clock starts at one hour, so the difference is the time spent connecting.
  EXPECT_LT(net.now - Instant(std::chrono::hours(1)), 1s);
  EXPECT_EQ(a->states, (std::vector<State>{State::Checking, State::Connected}));
  EXPECT_EQ(b->states, (std::vector<State>{State::Checking, State::Connected}));
  ASSERT_EQ(a->selected.size(), 1u);
  EXPECT_EQ(a->selected[0].local.address.ip(), kIpA);
  EXPECT_EQ(a->selected[0].remote.address.ip(), kIpB);
  EXPECT_EQ(a->selected[0].remote.type, CandidateType::Host);
  EXPECT_TRUE(a->gathering_complete);
  expect_data_flows();

  const Stats s = a->agent->stats();
  const PairStats* p = s.selected_pair();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->nominated);
  ASSERT_TRUE(p->current_rtt.has_value());
  // Equality is exact because the clock is virtual: the round trip is one latency each way, with
  // no scheduling noise.
  EXPECT_EQ(*p->current_rtt, 2 * net.latency);
  const CandidateStats* local = s.candidate(p->local_id);
  const CandidateStats* remote = s.candidate(p->remote_id);
  ASSERT_TRUE(local && remote);
  EXPECT_EQ(local->type, CandidateType::Host);
  EXPECT_EQ(local->address, "192.0.2.1");
  EXPECT_EQ(remote->address, "198.51.100.7");
  EXPECT_EQ(remote->protocol, "udp");
  // The configured port was 0, so the expected value has to be read from what b bound.
  EXPECT_EQ(remote->port, b->local_candidates[0].candidate.address.port());
}

TEST_F(AgentPair, ServerReflexiveCandidatesFromSeveralStunServers) {
  const SocketAddr stun1(IpAddr::v4(203, 0, 113, 50), 3478), stun2(IpAddr::v4(203, 0, 113, 51), 3478);
  net.add_stun_server(stun1);
  net.add_stun_server(stun2);
  auto ca = config(true, 2), cb = config(false, 1);
  // Two servers that see the same NAT mapping must not produce two candidates with the same
  // address; the test expects the first server's URL to be kept.
  ca.stun_servers = cb.stun_servers = {StunServer{stun1, "stun:203.0.113.50:3478"},
                                       StunServer{stun2, "stun:203.0.113.51:3478"}};
  // Both behind NATs: only the server-reflexive addresses reach each other.
  start(ca, cb, IpAddr::v4(203, 0, 113, 1), IpAddr::v4(203, 0, 113, 2), IpAddr::v4(10, 0, 0, 1),
        IpAddr::v4(10, 0, 0, 1));
  ASSERT_TRUE(both_connected());
  // One server-reflexive candidate: the second server saw the same mapping.
  std::vector<event::LocalCandidate> srflx;
  for (const auto& c : a->local_candidates)
    if (c.candidate.type == CandidateType::ServerReflexive) srflx.push_back(c);
  ASSERT_EQ(srflx.size(), 1u);
  EXPECT_EQ(srflx[0].candidate.address.ip(), IpAddr::v4(203, 0, 113, 1));
  // The related address is the private one behind the NAT mapping.
  EXPECT_EQ(srflx[0].candidate.related->ip(), IpAddr::v4(10, 0, 0, 1));
  EXPECT_EQ(srflx[0].url, "stun:203.0.113.50:3478");
  EXPECT_TRUE(a->gathering_complete);
  expect_data_flows();

  const Stats s = a->agent->stats();
  const PairStats* p = s.selected_pair();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(s.candidate(p->local_id)->type, CandidateType::ServerReflexive);
  EXPECT_EQ(s.candidate(p->local_id)->url, "stun:203.0.113.50:3478");
  EXPECT_EQ(s.candidate(p->remote_id)->address, "203.0.113.2");
}

TEST_F(AgentPair, PeerReflexiveWhenOneSideNeverSignals) {
  start(config(true, 2), config(false, 1));
  // start() hasn't advanced the clock, so this still comes in time. What a learns about b comes
  // from the source address of b's checks.
  b->trickle = false;  // b's candidates never reach a
  ASSERT_TRUE(both_connected());
  const Stats s = a->agent->stats();
  EXPECT_EQ(s.candidate(s.selected_pair()->remote_id)->type, CandidateType::PeerReflexive);
  expect_data_flows();
}

TEST_F(AgentPair, RelayedCandidatesCarryTheSessionWhenNothingElseDoes) {
  const SocketAddr relay(IpAddr::v4(203, 0, 113, 90), 3478);
  net.add_relay_server(relay, IpAddr::v4(203, 0, 113, 91));
  auto ca = config(true, 2);
  ca.relay_servers = {RelayServer{relay, "turn:203.0.113.90:3478?transport=udp", "u", "p"}};
  ca.relay_factory = net.relay_factory();
  // Both sides are behind NATs and no STUN server is configured, so their own candidates are
  // private addresses. The relay's public address is the one place where they can meet.
  start(ca, config(false, 1), IpAddr::v4(203, 0, 113, 1), IpAddr::v4(203, 0, 113, 2),
        IpAddr::v4(10, 0, 0, 1), IpAddr::v4(10, 0, 0, 2));
  ASSERT_TRUE(both_connected());
  expect_data_flows();
  const Stats s = a->agent->stats();
  const CandidateStats* local = s.candidate(s.selected_pair()->local_id);
  EXPECT_EQ(local->type, CandidateType::Relayed);
  // The candidate shows the address the relay allocates from, .91, not the .90 on which the server
  // takes requests.
  EXPECT_EQ(local->address, "203.0.113.91");
  EXPECT_EQ(local->url, "turn:203.0.113.90:3478?transport=udp");
}

TEST_F(AgentPair, RelayOnlyOffersAndUsesRelayedCandidatesAlone) {
  const SocketAddr relay(IpAddr::v4(203, 0, 113, 90), 3478);
  net.add_relay_server(relay, IpAddr::v4(203, 0, 113, 91));
  const SocketAddr stun(IpAddr::v4(203, 0, 113, 50), 3478);
  net.add_stun_server(stun);
  auto ca = config(false, 2);
  ca.relay_only = true;
  // A working STUN server is configured on purpose: relay_only must hold back the server-reflexive
  // candidate as well as the host one.
  ca.stun_servers = {StunServer{stun, "stun:203.0.113.50:3478"}};
  ca.relay_servers = {RelayServer{relay, "turn:203.0.113.90:3478?transport=udp", "u", "p"}};
  ca.relay_factory = net.relay_factory();
  start(ca, config(true, 1));  // both public: a direct path would work
  ASSERT_TRUE(both_connected());
  ASSERT_EQ(a->local_candidates.size(), 1u);
  EXPECT_EQ(a->local_candidates[0].candidate.type, CandidateType::Relayed);
  const Stats s = a->agent->stats();
  EXPECT_EQ(s.candidate(s.selected_pair()->local_id)->type, CandidateType::Relayed);
  expect_data_flows();
  // After a restart the relayed candidate alone is offered again.
  const std::size_t before = a->local_candidates.size();
  (void)a->agent->restart(net.now);
  net.run(10ms);
  // The peer's list keeps candidates from before the restart, so the new one is appended.
  ASSERT_EQ(a->local_candidates.size(), before + 1);
  EXPECT_EQ(a->local_candidates.back().candidate.type, CandidateType::Relayed);
}

// When both claim to control, the larger tie-breaker keeps the role: a has 100 against 7, so b
// gives way and reports one change to controlled.
TEST_F(AgentPair, RoleConflictLeavesOneControllingSide) {
  start(config(true, 100), config(true, 7));  // both think they control
  ASSERT_TRUE(both_connected());
  EXPECT_TRUE(a->agent->controlling());
  EXPECT_FALSE(b->agent->controlling());
  EXPECT_EQ(b->role_changes, std::vector<bool>{false});
  EXPECT_TRUE(a->role_changes.empty());
  expect_data_flows();
}

TEST_F(AgentPair, RoleConflictBetweenTwoControlledSides) {
  // With both controlled, the larger tie-breaker takes the controlling role, here b with 9 against
  // 5.
  start(config(false, 5), config(false, 9));
  ASSERT_TRUE(both_connected());
  EXPECT_FALSE(a->agent->controlling());
  EXPECT_TRUE(b->agent->controlling());
  expect_data_flows();
}

TEST_F(AgentPair, BlackoutDisconnectsAfterFiveSecondsAndRecovers) {
  start(config(true, 2), config(false, 1));
  ASSERT_TRUE(both_connected());
  bool blackout = true;
  // The predicate captures `blackout` by reference, so clearing the flag later restores the
  // network without replacing the hook.
  net.drop = [&](const Packet&) { return blackout; };
  const Instant lost = net.now;
  ASSERT_TRUE(net.run_until([&] { return a->state() == State::Disconnected; }, 10s));
  EXPECT_GE(net.now - lost, 4900ms);
  EXPECT_LE(net.now - lost, 5100ms);
  ASSERT_TRUE(net.run_until([&] { return b->state() == State::Disconnected; }, 1s));
  // About ten seconds of silence in total, still well short of the 25 s after which an agent fails
  // and could no longer recover by itself.
  net.run(5s);
  blackout = false;
  ASSERT_TRUE(both_connected(3s));  // the next consent check brings it back
  EXPECT_EQ(a->states.back(), State::Connected);
  expect_data_flows();
}

TEST_F(AgentPair, FailedNotBeforeTwentyFiveSeconds) {
  auto ca = config(true, 2);
  ca.failed_after = 5s;  // raised to the 25 s floor
  start(ca, config(false, 1));
  ASSERT_TRUE(both_connected());
  net.drop = [](const Packet&) { return true; };
  const Instant lost = net.now;
  // Stops just before the floor, at 24.9 s: with the configured 5 s in force, a would already be
  // Failed here.
  net.run(25s - 100ms);
  EXPECT_EQ(a->state(), State::Disconnected);
  ASSERT_TRUE(net.run_until([&] { return a->state() == State::Failed; }, 10s));
  EXPECT_GE(net.now - lost, 25s);
  EXPECT_EQ(a->states, (std::vector<State>{State::Checking, State::Connected, State::Disconnected,
                                            State::Failed}));
  // A failed agent refuses to send instead of dropping the data silently.
  EXPECT_FALSE(a->agent->send(net.now, as_bytes("x")).has_value());
}

TEST_F(AgentPair, ConsentExpiresWhileDataStillArrives) {
  start(config(true, 2), config(false, 1));
  ASSERT_TRUE(both_connected());
  // b stops answering a's consent checks; b's data still reaches a.
  net.drop = [&](const Packet& p) {
    return p.to.ip() == kIpA && stun::is_stun(p.payload);
  };
  const Instant start_at = net.now;
  run_with_traffic(29s);
  EXPECT_EQ(a->state(), State::Connected);  // traffic, but no consent yet lost
  // 31 s in all, past the 30 s for which consent lasts without an answered check. Incoming data
  // doesn't renew consent, so a goes to Failed although packets still arrive.
  run_with_traffic(2s);
  EXPECT_EQ(a->state(), State::Failed);
  EXPECT_GE(net.now - start_at, 30s);
}

TEST_F(AgentPair, NothingReachableFailsAfterTheFailureTime) {
  // Set before start(), so not even the first check gets through.
  net.drop = [](const Packet&) { return true; };
  start(config(true, 2), config(false, 1));
  net.run(24s);
  EXPECT_EQ(a->state(), State::Checking);
  // At 24 s the agents were still trying; 31 s is past the 25 s failure time, and neither has ever
  // been connected.
  net.run(7s);
  EXPECT_EQ(a->state(), State::Failed);
  EXPECT_EQ(b->state(), State::Failed);
}

TEST_F(AgentPair, RestartKeepsTheOldPairUntilTheNewOneWorks) {
  start(config(true, 2), config(false, 1));
  ASSERT_TRUE(both_connected());
  const auto old_a = a->agent->local_credentials();
  // A later rise in this count shows that a has selected a pair again after the restart.
  const std::size_t selections = a->selected.size();

  // a restarts; its new credentials and candidates reach b after 1 s of
  // signalling delay, b's answer another second later.
  a->trickle = b->trickle = false;
  const Credentials new_a = a->agent->restart(net.now);
  EXPECT_NE(new_a, old_a);
  run_with_traffic(1s);
  EXPECT_EQ(a->state(), State::Connected);
  // b takes a's new credentials first and then restarts to create its own, which a doesn't see
  // until a second later.
  ASSERT_TRUE(b->agent->set_remote_credentials(new_a, net.now).has_value());
  const Credentials new_b = b->agent->restart(net.now);
  // The list still holds the candidates of the first session; the new ufrag picks out those made
  // by the restart.
  for (const auto& c : a->local_candidates)
    if (c.candidate.ufrag == new_a.ufrag) {
      ASSERT_TRUE(b->agent->add_remote_candidate(c.candidate, net.now).has_value());
    }
  const std::size_t received_before = b->received.size();
  run_with_traffic(1s);
  // Ten packets are sent in that second, so more than five arriving shows a continuing flow, with
  // some room for the edges.
  EXPECT_GT(b->received.size(), received_before + 5);  // the old pair still carries data
  ASSERT_TRUE(a->agent->set_remote_credentials(new_b, net.now).has_value());
  for (const auto& c : b->local_candidates)
    if (c.candidate.ufrag == new_b.ufrag) {
      ASSERT_TRUE(a->agent->add_remote_candidate(c.candidate, net.now).has_value());
    }
  ASSERT_TRUE(net.run_until([&] { return a->selected.size() > selections; }, 5s));
  run_with_traffic(1s);
  // Never left connected, and the new pair works with the new credentials.
  for (auto* p : {a, b})
    for (State s : p->states) EXPECT_NE(s, State::Disconnected) << p->name;
  EXPECT_EQ(a->state(), State::Connected);
  EXPECT_EQ(b->state(), State::Connected);
  expect_data_flows();
  // No data is sent for these ten seconds, twice the 5 s silence limit, so it is the agents' own
  // checks that keep a Connected.
  net.run(10s);
  EXPECT_EQ(a->state(), State::Connected);  // consent with the new credentials
}

TEST_F(AgentPair, RestartRevivesAFailedAgent) {
  start(config(true, 2), config(false, 1));
  ASSERT_TRUE(both_connected());
  bool blackout = true;
  net.drop = [&](const Packet&) { return blackout; };
  // 40 s leaves room for both the 25 s failure time and the 30 s consent time.
  ASSERT_TRUE(net.run_until([&] { return a->state() == State::Failed && b->state() == State::Failed; }, 40s));
  blackout = false;
  net.exchange_credentials(*a, *b);  // nothing changes: same credentials
  // Both sides restart before either gets new credentials, so each then receives those that belong
  // to the other's current session.
  const Credentials na = a->agent->restart(net.now), nb = b->agent->restart(net.now);
  ASSERT_TRUE(b->agent->set_remote_credentials(na, net.now).has_value());
  ASSERT_TRUE(a->agent->set_remote_credentials(nb, net.now).has_value());
  // Candidates come again with the restart (trickled by the link).
  ASSERT_TRUE(both_connected());
  expect_data_flows();
}

TEST_F(AgentPair, MulticastDnsCandidatesWaitForResolution) {
  start(config(true, 2), config(false, 1));
  // Both directions are turned off. If b knew a's address, its checks would reveal it to a as a
  // peer-reflexive candidate and the name would never need resolving.
  a->trickle = false;
  b->trickle = false;
  net.run(100ms);
  Candidate hidden = b->local_candidates[0].candidate;
  hidden.hostname = "1f5c8e5a-2b7e-4b6a-9c1a-3d2e1f0a9b8c.local";
  // Passed as a text line, which carries the .local name, so a has to ask for its address before
  // it can form a pair.
  ASSERT_TRUE(a->agent->add_remote_candidate(hidden.to_line(), net.now).has_value());
  net.run(100ms);
  // Exactly one request, even though time has passed without an answer.
  ASSERT_EQ(a->resolve_requests, std::vector<std::string>{hidden.hostname});
  EXPECT_EQ(a->state(), State::Checking);
  // The answer comes from outside the agent; this call is what makes the waiting candidate usable.
  a->agent->resolved(hidden.hostname, kIpB, net.now);
  ASSERT_TRUE(both_connected());
}

TEST_F(AgentPair, ClosedAgentStopsEverything) {
  start(config(true, 2), config(false, 1));
  ASSERT_TRUE(both_connected());
  a->agent->close(net.now);
  EXPECT_EQ(a->state(), State::Closed);
  EXPECT_FALSE(a->agent->send(net.now, as_bytes("x")).has_value());
  net.run(100ms);
  // The run before this lets queued output and timers play out, so an empty result means the
  // closed agent produces nothing more.
  EXPECT_FALSE(a->agent->poll_output().has_value());
  // Both strings meet ICE's minimum lengths, 4 characters for the ufrag and 22 for the password,
  // so it is the closed state that causes the refusal.
  EXPECT_FALSE(a->agent->set_remote_credentials({"abcd", "0123456789012345678901"}, net.now).has_value());
}

TEST(Agent, UnreachableStunServerEndsGathering) {
  Net net;
  auto c = config(true, 1);
  // No server is added to the network at this address, so the requests go unanswered.
  c.stun_servers = {StunServer{SocketAddr(IpAddr::v4(203, 0, 113, 60), 3478), "stun:203.0.113.60"}};
  Peer& p = net.add_peer("a", kIpA, std::nullopt, c);
  ASSERT_TRUE(p.agent->gather(net.now).has_value());
  // Gathering must neither give up too early nor wait forever: it is still open at 4 s and closed
  // by 6 s, with the host candidate alone.
  net.run(4s);
  EXPECT_FALSE(p.gathering_complete);
  net.run(2s);
  EXPECT_TRUE(p.gathering_complete);
  EXPECT_EQ(p.local_candidates.size(), 1u);
}

TEST(Agent, BindListFailuresSkipEntriesAndAllFailingIsAnError) {
  Net net;
  auto c = config(true, 1);
  // The first address isn't one of this peer's, so binding it fails. The entry is skipped, and the
  // second one is used with its fixed port.
  c.bind_list = {SocketAddr(IpAddr::v4(192, 0, 2, 99), 0), SocketAddr(kIpA, 47821)};
  Peer& p = net.add_peer("a", kIpA, std::nullopt, c);
  ASSERT_TRUE(p.agent->gather(net.now).has_value());
  net.run(10ms);
  ASSERT_EQ(p.local_candidates.size(), 1u);
  EXPECT_EQ(p.local_candidates[0].candidate.address, SocketAddr(kIpA, 47821));
  EXPECT_FALSE(p.agent->gather(net.now).has_value());  // only once

  auto bad = config(true, 1);
  bad.bind_list = {SocketAddr(IpAddr::v4(192, 0, 2, 99), 0)};
  Peer& q = net.add_peer("b", kIpB, std::nullopt, bad);
  auto r = q.agent->gather(net.now);
  // With no entry left to use, gather() returns the bind error itself instead of starting with an
  // empty candidate list.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Kind::ErrCantAssignRequestedAddr);
}

TEST(Agent, ForgedAnswersAndStrangersAreIgnored) {
  Net net;
  Peer& a = net.add_peer("a", kIpA, std::nullopt, config(true, 2));
  Peer& b = net.add_peer("b", kIpB, std::nullopt, config(false, 1));
  net.link(a, b);
  net.exchange_credentials(a, b);
  ASSERT_TRUE(a.agent->gather(net.now).has_value());
  ASSERT_TRUE(b.agent->gather(net.now).has_value());
  net.run(1s);
  ASSERT_EQ(a.state(), State::Connected);
  const std::size_t before = a.received.size();
  // Data from an address that is no candidate is not delivered; a check
  // with the wrong password gets 401 and changes nothing.
  const SocketAddr a_addr = a.local_candidates[0].candidate.address;
  // The first byte, 0x80, has its top bit set, which no STUN message has, so the packet counts as
  // data.
  net.send(SocketAddr(IpAddr::v4(203, 0, 113, 66), 9), a_addr, Bytes{0x80, 1, 2, 3});
  stun::Message forged(stun::Class::Request, stun::kBinding);
  // The name begins with a's real ufrag, so the check fails on the password and not already on the
  // user name.
  forged.add_text(stun::attr::kUsername, a.agent->local_credentials().ufrag + ":x");
  forged.add_u32(stun::attr::kPriority, 1);
  net.send(SocketAddr(IpAddr::v4(203, 0, 113, 66), 9), a_addr,
           forged.encode(stun::Protection::integrity(stun::short_term_key("wrong"))));
  net.run(100ms);
  EXPECT_EQ(a.received.size(), before);
  const Stats s = a.agent->stats();
  // One remote candidate means that the forged check has not added its sender as a peer-reflexive
  // one.
  EXPECT_EQ(s.remote_candidates.size(), 1u);
  EXPECT_EQ(a.state(), State::Connected);
}

TEST(Agent, RemoteCandidatesBeyond256AreLeftOutAndLogged) {
  (void)test::log_lines();
  Net net;
  Peer& a = net.add_peer("a", kIpA, std::nullopt, config(false, 1));
  Peer& b = net.add_peer("b", kIpB, std::nullopt, config(true, 2));
  net.link(a, b);
  b.trickle = false;  // a learns b only from its checks
  net.exchange_credentials(a, b);
  auto line = [](int i) {
    return "candidate:" + std::to_string(i) + " 1 udp 2130706431 203.0.113." + std::to_string(i % 250 + 1) + " " +
           std::to_string(1000 + i) + " typ host";
  };
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(a.agent->add_remote_candidate(line(i), net.now).has_value());
  EXPECT_EQ(test::count_logged("left out: 256 remote candidates already"), 0u);
  // Going over the limit is not an error for the caller: the call succeeds and the candidate is
  // left out, with a log line.
  ASSERT_TRUE(a.agent->add_remote_candidate(line(256), net.now).has_value());
  EXPECT_TRUE(test::logged("remote candidate 203.0.113.7:1256 left out: 256 remote candidates already"));
  EXPECT_EQ(a.agent->stats().remote_candidates.size(), 256u);

  // b's checks come from an address the full list cannot take: answered,
  // but never counted for another candidate's pair.
  ASSERT_TRUE(a.agent->gather(net.now).has_value());
  ASSERT_TRUE(b.agent->gather(net.now).has_value());
  net.run(2s);
  // The port was chosen at bind time, so only the start of the message is compared.
  EXPECT_TRUE(test::logged("remote candidate 198.51.100.7:"));
  const Stats s = a.agent->stats();
  EXPECT_EQ(s.remote_candidates.size(), 256u);
  // No pair may be credited with b's checks, as that could make a select a pair whose remote
  // address never sent anything.
  for (const auto& p : s.pairs) EXPECT_EQ(p.requests_received, 0u) << p.id;
  EXPECT_FALSE(s.selected_pair_id);
}

}  // namespace
}  // namespace qs::ice::sim
