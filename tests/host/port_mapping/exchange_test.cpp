// The retry schedule of a router exchange, driven on the virtual clock.
#include "host/port_mapping/exchange.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/port_mapping/messages.h"

namespace qs::host::port_mapping {
namespace {

using std::chrono::milliseconds;

// Runs an exchange against a gateway that never answers (or answers with
// `replies` at given offsets) and records when each send happened.
struct Trace {
  std::vector<Duration> sends;
  // Offset from the start at which the exchange finished, not an absolute time.
  Duration ended{};
  std::optional<pcp::Answer> answer;
};

// Plays the caller's part: drains what is due to be sent, then moves the clock to the next reply
// or to the deadline, whichever comes first. A reply due exactly at the deadline is delivered
// before the timeout. Only the next reply is looked at, so `replies` must be sorted by offset.
Trace drive(RetryPolicy policy, std::vector<std::pair<Duration, Bytes>> replies = {}) {
  VirtualClock clock;
  const Instant start = clock.now();
  const MappingNonce nonce{};
  PcpMapRequest req;
  req.client = IpAddr::v4(127, 0, 0, 1);
  const auto request = encode_pcp_map(req);
  Exchange<pcp::Answer> ex(Bytes(request.begin(), request.end()), policy,
                           [nonce](ByteView b) -> std::optional<pcp::Answer> {
                             auto a = parse_mapping_response(b, nonce);
                             // An empty result tells the exchange that the datagram was no answer,
                             // so it goes on waiting.
                             if (std::holds_alternative<pcp::Ignored>(a)) return std::nullopt;
                             return a;
                           });
  Trace run;
  ex.start(clock.now());
  std::size_t next_reply = 0;
  while (!ex.finished()) {
    while (auto t = ex.poll_transmit()) run.sends.push_back(clock.now() - start);
    // A finished exchange has no deadline, and the next line dereferences it.
    if (ex.finished()) break;
    const Instant deadline = *ex.deadline();
    if (next_reply < replies.size() && start + replies[next_reply].first <= deadline) {
      clock.advance(start + replies[next_reply].first - clock.now());
      ex.handle_input(clock.now(), replies[next_reply].second);
      ++next_reply;
      continue;
    }
    clock.advance(deadline - clock.now());
    ex.handle_timeout(clock.now());
  }
  run.ended = clock.now() - start;
  run.answer = ex.answer();
  return run;
}

TEST(Exchange, SilentGatewayCostsOneAndThreeQuarterSecondsToCreate) {
  const Trace run = drive(kCreatePolicy);
  // The waits double: 250, 500 and 1000 ms, so the sends fall at 0, 250 and 750 and the last wait
  // ends at 1750.
  EXPECT_EQ(run.sends, (std::vector<Duration>{milliseconds(0), milliseconds(250), milliseconds(750)}));
  EXPECT_EQ(run.ended, milliseconds(1750));
  EXPECT_FALSE(run.answer.has_value());
}

TEST(Exchange, SilentGatewayCostsThreeQuarterSecondsToRemove) {
  const Trace run = drive(kRemovePolicy);
  // Two tries wait 250 and 500 ms, which add up to 750.
  EXPECT_EQ(run.sends, (std::vector<Duration>{milliseconds(0), milliseconds(250)}));
  EXPECT_EQ(run.ended, milliseconds(750));
}

TEST(Exchange, NoTriesMeansNoAnswerAtOnce) {
  const Trace run = drive({milliseconds(250), 0});
  EXPECT_TRUE(run.sends.empty());
  EXPECT_EQ(run.ended, Duration::zero());
}

TEST(Exchange, IgnoredDatagramsKeepTheDeadline) {
  Bytes foreign(60, 0);
  foreign[0] = 2;
  foreign[1] = 0x81;  // a MAP answer with another nonce
  foreign[24] = 0xEE;
  // One datagram lands in the first wait and one in the second. Neither cuts its wait short nor
  // restarts it, so the totals match those of a silent gateway.
  const Trace run = drive(kCreatePolicy, {{milliseconds(100), foreign}, {milliseconds(600), Bytes{1, 2}}});
  EXPECT_EQ(run.sends.size(), 3u);
  EXPECT_EQ(run.ended, milliseconds(1750));
  EXPECT_FALSE(run.answer.has_value());
}

TEST(Exchange, FirstClassifiedAnswerEndsIt) {
  const Trace run = drive(kCreatePolicy, {{milliseconds(400), Bytes{0, 0x80, 0, 0}}});
  // 400 ms lies between the second send at 250 and the third at 750, so the third does not happen.
  EXPECT_EQ(run.sends.size(), 2u);
  EXPECT_EQ(run.ended, milliseconds(400));
  ASSERT_TRUE(run.answer.has_value());
  EXPECT_EQ(*run.answer, pcp::Answer{pcp::UnsupportedVersion{}});
}

TEST(Exchange, IoErrorEndsWithoutAnswer) {
  // The classifier accepts any datagram, so the missing answer after the late input shows that a
  // finished exchange no longer takes input.
  Exchange<int> ex(Bytes{1}, kCreatePolicy, [](ByteView) { return std::optional<int>(1); });
  VirtualClock clock;
  ex.start(clock.now());
  ASSERT_TRUE(ex.poll_transmit());
  ex.handle_io_error();
  EXPECT_TRUE(ex.finished());
  EXPECT_FALSE(ex.answer());
  EXPECT_FALSE(ex.deadline());
  ex.handle_input(clock.now(), Bytes{1});
  EXPECT_FALSE(ex.answer());
}

TEST(Exchange, LongDatagramIsCutToTheReceiveBuffer) {
  std::size_t seen = 0;
  Exchange<int> ex(Bytes{1}, kCreatePolicy, [&seen](ByteView b) {
    seen = b.size();
    return std::optional<int>(1);
  });
  VirtualClock clock;
  ex.start(clock.now());
  ex.handle_input(clock.now(), Bytes(1500, 0));
  EXPECT_EQ(seen, kReceiveBuffer);
}

}  // namespace
}  // namespace qs::host::port_mapping
