// Our data channels against a usrsctp association that speaks DCEP the way
// browsers do: it acknowledges our OPENs, opens a channel of its own on its
// stream parity, exchanges every message kind and resets streams to close.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "tests/transport/sctp/usrsctp_peer.h"
#include "transport/datachannel/channels.h"
#include "transport/sctp/bytes.h"

namespace qs::datachannel {
namespace {

using namespace std::chrono_literals;
using sctp::testing::UsrsctpMessage;
using sctp::testing::UsrsctpPeer;

// SCTP payload protocol identifiers, which tell the receiver how to read a message. SCTP cannot
// carry an empty user message, so the two empty kinds send one zero byte and let the identifier
// say that it does not count.
constexpr uint32_t kDcep = 50, kString = 51, kBinary = 53, kStringEmpty = 56, kBinaryEmpty = 57;

// Joins our core to a usrsctp peer without loss or delay. Our datagrams go straight into
// `theirs_`, theirs wait in `to_ours_`, and time passes only in step(), so a test makes progress
// through run_until() alone.
class DcepInterop {
 public:
  // The callback queues instead of calling handle_datagram, so our core is not entered from inside
  // theirs_.input() while step() is draining it. It captures `this`, so the object must stay at
  // its address.
  explicit DcepInterop(DtlsRole role) : theirs_([this](const sctp::Bytes& d) { to_ours_.push_back(d); }) {
    ChannelsConfig c;
    c.role = role;
    ours = std::make_unique<Channels>(c, now);
    theirs_.connect();
  }

  UsrsctpPeer& theirs() { return theirs_; }

  // Trades datagrams until both sides are silent at this instant, since handling one may produce a
  // reply, and only then lets 10 ms pass and gathers the events.
  void step() {
    for (bool moved = true; moved;) {
      moved = false;
      while (auto d = ours->poll_transmit(now)) {
        theirs_.input(sctp::Bytes::copy_from(*d));
        moved = true;
      }
      while (!to_ours_.empty()) {
        // Held in a local so the bytes behind the span outlive the call.
        sctp::Bytes d = std::move(to_ours_.front());
        to_ours_.pop_front();
        ours->handle_datagram(now, d.span());
        moved = true;
      }
    }
    // Both clocks must advance by the same amount, or retransmission and delayed-ACK timers on the
    // two sides would drift apart. What a timer produces here is sent by the next step.
    now += 10ms;
    UsrsctpPeer::advance_timers(10);
    if (auto t = ours->poll_timeout(); t && *t <= now) ours->handle_timeout(now);
    while (auto e = ours->poll_event()) events.push_back(std::move(*e));
  }

  // `limit` is virtual time: 10 s is 1000 steps. A condition that already holds returns true
  // without moving the clock.
  bool run_until(const std::function<bool()>& done, Duration limit = 10s) {
    for (Instant end = now + limit; now < end; step()) {
      if (done()) return true;
    }
    // The loop ends on the clock before it can look at the result of its last step.
    return done();
  }

  // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
  void send_theirs(uint16_t stream, uint32_t ppid, std::vector<uint8_t> data) {
    ASSERT_TRUE(theirs_.send(stream, ppid, data.data(), data.size()));
  }

  // `events` is never cleared, so results cover the whole test and waits must compare with running
  // totals.
  template <class E>
  std::vector<E> all() const {
    std::vector<E> out;
    for (const auto& e : events) {
      if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }

  // In order of arrival and including DCEP messages, so on a stream we opened index 0 is our OPEN
  // and user data starts at 1.
  std::vector<UsrsctpMessage> received_on(uint16_t stream) const {
    std::vector<UsrsctpMessage> out;
    for (const auto& m : theirs_.received) {
      if (m.stream == stream) out.push_back(m);
    }
    return out;
  }

  Instant now = Instant{} + std::chrono::hours(1);
  std::unique_ptr<Channels> ours;
  std::vector<Event> events;

 private:
  std::deque<sctp::Bytes> to_ours_;
  // Declared after `to_ours_` so that the queue its callback fills is built first and destroyed
  // last.
  UsrsctpPeer theirs_;
};

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

class UsrsctpDcep : public ::testing::TestWithParam<DtlsRole> {};

// One association carries all the phases, so their order matters: later counts and indexes include
// what earlier phases left behind.
TEST_P(UsrsctpDcep, ChannelsBothWaysWithEveryMessageKind) {
  DcepInterop i(GetParam());
  bool client = GetParam() == DtlsRole::Client;
  auto input = i.ours->open(ChannelInit{"input", "", {}, kPriorityNormal, std::nullopt});
  auto motion = i.ours->open(ChannelInit{"motion-v1", "", {false, 0, std::nullopt}, kPriorityNormal, std::nullopt});
  ASSERT_TRUE(input && motion);
  // The DTLS client takes even stream ids and the server odd ones, so neither side can pick the
  // other's. The ids are known here before any datagram has moved.
  EXPECT_EQ(*input, client ? 0 : 1);
  EXPECT_EQ(*motion, client ? 2 : 3);
  ASSERT_TRUE(i.run_until([&] { return i.theirs().received.size() >= 2; }));

  // Our OPENs, on our streams, with the DCEP payload protocol.
  auto open_input = i.received_on(*input);
  ASSERT_EQ(open_input.size(), 1u);
  EXPECT_EQ(open_input[0].ppid, kDcep);
  EXPECT_EQ(open_input[0].data, *encode(open_message({}, kPriorityNormal, "input", "")));
  auto open_motion = i.received_on(*motion);
  ASSERT_EQ(open_motion.size(), 1u);
  EXPECT_EQ(open_motion[0].data, *encode(open_message({false, 0, std::nullopt}, kPriorityNormal, "motion-v1", "")));
  // The test plays the browser's DCEP part by hand; 0x02 is the whole ACK.
  i.send_theirs(*input, kDcep, {0x02});
  i.send_theirs(*motion, kDcep, {0x02});

  // Every kind of message from us.
  ASSERT_TRUE(i.ours->send(*input, Message::text("hello")));
  ASSERT_TRUE(i.ours->send(*input, Message::text("")));
  ASSERT_TRUE(i.ours->send(*input, Message::bytes({1, 2, 3})));
  ASSERT_TRUE(i.ours->send(*input, Message::bytes({})));
  // Five is the OPEN plus the four messages sent above.
  ASSERT_TRUE(i.run_until([&] { return i.received_on(*input).size() >= 5; }));
  auto got = i.received_on(*input);
  EXPECT_EQ(got[1].ppid, kString);
  EXPECT_EQ(got[1].data, bytes_of("hello"));
  EXPECT_EQ(got[2].ppid, kStringEmpty);
  EXPECT_EQ(got[2].data, std::vector<uint8_t>{0});
  EXPECT_EQ(got[3].ppid, kBinary);
  EXPECT_EQ(got[4].ppid, kBinaryEmpty);

  // Their channel, on their parity, opened with the bytes a browser sends.
  uint16_t theirs_id = client ? 1 : 0;
  // A reliable, ordered OPEN written out by hand, so our encoder has no part in it. The 0x07 is
  // the length of "control", and the protocol is empty.
  std::vector<uint8_t> open = {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x07, 0x00, 0x00};
  for (char c : std::string_view("control")) open.push_back(uint8_t(c));
  i.send_theirs(theirs_id, kDcep, open);
  // Data follows the OPEN without waiting for our ACK, so the channel must be usable as soon as
  // its OPEN is read.
  i.send_theirs(theirs_id, kString, bytes_of("ping"));
  // The zero byte is filler and must come out as an empty binary message.
  i.send_theirs(theirs_id, kBinaryEmpty, {0});
  ASSERT_TRUE(i.run_until([&] { return i.all<event::MessageReceived>().size() >= 2; }));
  auto incoming = i.all<event::IncomingChannel>();
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0].id, theirs_id);
  EXPECT_EQ(i.ours->info(theirs_id)->label, "control");
  auto messages = i.all<event::MessageReceived>();
  EXPECT_EQ(messages[0].message, Message::text("ping"));
  EXPECT_EQ(messages[1].message, Message::bytes({}));
  ASSERT_TRUE(i.run_until([&] { return !i.received_on(theirs_id).empty(); }));
  EXPECT_EQ(i.received_on(theirs_id)[0].ppid, kDcep);
  EXPECT_EQ(i.received_on(theirs_id)[0].data, std::vector<uint8_t>{0x02});
  EXPECT_EQ(i.ours->stats().dcep_errors, 0u);

  // We close `input`: usrsctp sees the reset and, as a browser does, resets
  // its side too; then the channel is closed here.
  ASSERT_TRUE(i.ours->close(*input));
  ASSERT_TRUE(i.run_until([&] { return !i.theirs().incoming_resets.empty(); }));
  EXPECT_EQ(i.theirs().incoming_resets[0], *input);
  ASSERT_TRUE(i.theirs().reset_outgoing(*input));
  ASSERT_TRUE(i.run_until([&] { return !i.all<event::ChannelClosed>().empty(); }));
  EXPECT_EQ(i.all<event::ChannelClosed>()[0].id, *input);

  // They close `control`.
  ASSERT_TRUE(i.theirs().reset_outgoing(theirs_id));
  // The count is 2 because the close of `input` is still in the list.
  ASSERT_TRUE(i.run_until([&] { return i.all<event::ChannelClosed>().size() == 2; }));
  EXPECT_EQ(i.all<event::ChannelClosed>()[1].id, theirs_id);
}

// Running both roles swaps the parities, so each side's ids are tried as even and as odd.
INSTANTIATE_TEST_SUITE_P(Roles, UsrsctpDcep, ::testing::Values(DtlsRole::Client, DtlsRole::Server),
                         [](const auto& info) { return info.param == DtlsRole::Client ? "WeAreDtlsClient" : "WeAreDtlsServer"; });

}  // namespace
}  // namespace qs::datachannel
