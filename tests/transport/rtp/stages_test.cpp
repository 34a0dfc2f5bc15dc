/*
 * Checks the chain of RTP stages and the stages for NACK, sender and receiver reports and
 * transport-wide feedback. Writes, reads, binds and timeouts enter at the outermost stage and go
 * inwards, while poll_write pulls packets from the inside out, so a stage can act on both the way
 * in and the way out. The tests bind a stream, feed messages, move a VirtualClock and then drain
 * what is due. Nothing depends on real time, so a timer fires only when a test advances the clock
 * and calls handle_timeout. A stream must be bound before its packets pass, as the stages take its
 * settings from there.
 */
#include "transport/rtp/stages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/clock.h"
#include "tests/transport/rtp/chain_support.h"
#include "transport/rtp/extensions.h"

namespace qs::rtp {
namespace {

using namespace std::chrono_literals;

// A stage that notes every call it sees in a shared log and passes it on.
class Probe final : public Interceptor {
 public:
  // The log is borrowed, not owned, and must outlive the probe. Several probes share one log,
  // which is what makes their relative order visible.
  Probe(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  std::string_view name() const override { return name_; }
  error::Result<void> handle_write(Message m) override {
    // The note comes before the move, since m may not be read after it, and before the inner
    // stages run, so outer names are logged first.
    note("write", m);
    return Interceptor::handle_write(std::move(m));
  }
  std::optional<Message> poll_write() override {
    // Here the inner stages are asked first and the note comes after, so a leaving packet is
    // logged from the innermost probe outwards. An empty poll leaves no trace.
    auto m = Interceptor::poll_write();
    if (m) note("leave", *m);
    return m;
  }
  error::Result<void> handle_read(Message m) override {
    note("read", m);
    return Interceptor::handle_read(std::move(m));
  }
  error::Result<void> handle_timeout(Instant now) override {
    log_->push_back(name_ + ":timeout");
    return Interceptor::handle_timeout(now);
  }
  void bind_local_stream(const StreamInfo& info) override {
    log_->push_back(name_ + ":bind");
    Interceptor::bind_local_stream(info);
  }

 private:
  // Builds entries such as "a:write:7" for RTP and "a:read:rtcp" for RTCP.
  void note(const char* what, const Message& m) {
    std::string s = name_ + ":" + what;
    if (const Packet* p = m.rtp()) s += ":" + std::to_string(p->header.sequence_number);
    if (m.rtcp()) s += ":rtcp";
    log_->push_back(s);
  }
  std::string name_;
  std::vector<std::string>* log_;
};

using test::drain_writes;
using test::kTwccId;
using test::kVideoSsrc;
using test::LossyLink;
using test::rtp_message;
using test::video_stream;

TEST(InterceptorChain, RunsStagesInTheirOrder) {
  std::vector<std::string> log;
  std::vector<std::unique_ptr<Interceptor>> stages;
  for (const char* n : {"a", "b", "c"}) stages.push_back(std::make_unique<Probe>(n, &log));
  auto chain = build_chain(std::move(stages));
  // The list runs from the outermost stage inwards, and build_chain closes it with a stage named
  // "end".
  EXPECT_EQ(chain_names(*chain), (std::vector<std::string>{"a", "b", "c", "end"}));

  chain->bind_local_stream(video_stream());
  VirtualClock clock;
  ASSERT_TRUE(chain->handle_write(rtp_message(clock.now(), 7)));
  ASSERT_EQ(drain_writes(*chain).size(), 1u);
  Message rtcp;
  rtcp.body = rtcp::Compound{rtcp::Packet(rtcp::PictureLossIndication{1, kVideoSsrc})};
  ASSERT_TRUE(chain->handle_read(std::move(rtcp)));
  ASSERT_TRUE(chain->poll_read());
  ASSERT_TRUE(chain->handle_timeout(clock.now()));
  // Only the leaving entries run from c to a. Polling a read leaves no entry, because Probe does
  // not override poll_read.
  EXPECT_EQ(log, (std::vector<std::string>{"a:bind", "b:bind", "c:bind", "a:write:7", "b:write:7", "c:write:7",
                                           "c:leave:7", "b:leave:7", "a:leave:7", "a:read:rtcp", "b:read:rtcp",
                                           "c:read:rtcp", "a:timeout", "b:timeout", "c:timeout"}));
}

TEST(InterceptorChain, RegistryBuildsTheHostOrder) {
  std::vector<std::string> log;
  Registry r;
  // The registry stores factories rather than stages, and the order of the add calls is the order
  // from the outside in. The probes stand in for stages of which only the name matters here.
  r.add([&] { return std::make_unique<Probe>("path-feedback", &log); });
  r.add([&] { return std::make_unique<Probe>("video-feedback", &log); });
  r.add([] { return std::make_unique<SenderReportStage>(); });
  r.add([] { return std::make_unique<ReceiverReportStage>(); });
  r.add([] { return std::move(NackGenerator::create()).value(); });
  r.add([] { return std::move(NackResponder::create()).value(); });
  r.add([] { return std::make_unique<TwccFeedbackStage>(); });
  r.add([&] { return std::make_unique<Probe>("flexfec", &log); });
  auto chain = r.build();
  EXPECT_EQ(chain_names(*chain),
            (std::vector<std::string>{"path-feedback", "video-feedback", "sender-report", "receiver-report",
                                      "nack-generator", "nack-responder", "twcc-feedback", "flexfec", "end"}));
  // Each build makes fresh stages.
  auto second = r.build();
  // Both chains are alive at this point, so different addresses prove that they are different
  // objects.
  EXPECT_NE(second.get(), chain.get());
}

TEST(InterceptorChain, ResendsLeaveThroughOuterStagesOnlyWithTheirFirstNumber) {
  std::vector<std::string> log;
  std::vector<std::unique_ptr<Interceptor>> stages;
  // The responder sits inside the numbering stage and outside the inner probe. A resend therefore
  // starts at the responder and passes only the stages outside it on its way out.
  stages.push_back(std::make_unique<Probe>("outer", &log));
  stages.push_back(std::make_unique<TwccSequenceStage>(500));
  stages.push_back(std::move(NackResponder::create()).value());
  stages.push_back(std::make_unique<Probe>("inner", &log));
  auto chain = build_chain(std::move(stages));
  chain->bind_local_stream(video_stream());
  VirtualClock clock;
  std::map<uint16_t, uint16_t> twcc_of;
  for (uint16_t seq = 10; seq < 13; ++seq) {
    ASSERT_TRUE(chain->handle_write(rtp_message(clock.now(), seq)));
    for (auto& m : drain_writes(*chain))
      twcc_of[m.rtp()->header.sequence_number] =
          TransportCcExtension::parse(*m.rtp()->header.extension(kTwccId))->sequence;
  }
  EXPECT_EQ(twcc_of, (std::map<uint16_t, uint16_t>{{10, 500}, {11, 501}, {12, 502}}));
  log.clear();
  Message nack;
  // The mask of 0 asks for packet 11 alone.
  nack.body = rtcp::Compound{rtcp::Packet(rtcp::GenericNack{1, kVideoSsrc, {{11, 0}}})};
  ASSERT_TRUE(chain->handle_read(std::move(nack)));
  auto resent = drain_writes(*chain);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].rtp()->header.sequence_number, 11);
  // The resend keeps 501; a fresh transport-wide number would have been 503.
  EXPECT_EQ(TransportCcExtension::parse(*resent[0].rtp()->header.extension(kTwccId))->sequence, 501);
  // There is no "inner:leave:11", as the resend did not come from that deep in the chain.
  EXPECT_EQ(log, (std::vector<std::string>{"outer:read:rtcp", "inner:read:rtcp", "outer:leave:11"}));
}

// Drops packets with an odd sequence number as they leave (a budget-like
// leaving hook).
class DropOdd final : public Interceptor {
 public:
  std::string_view name() const override { return "drop-odd"; }
  std::optional<Message> poll_write() override {
    // The loop goes on past a dropped packet, because an empty result means that nothing is left.
    // Returning nullopt for an odd number would strand the packets queued behind it.
    while (auto m = Interceptor::poll_write()) {
      // RTCP has no sequence number and is let through.
      if (!m->rtp() || m->rtp()->header.sequence_number % 2 == 0) return m;
    }
    return std::nullopt;
  }
};

// Adds one extra packet (payload type 53) after every media packet, the
// shape of a repair-making stage; refuses reads of payload type 99.
class Repairs final : public Interceptor {
 public:
  std::string_view name() const override { return "repairs"; }
  error::Result<void> handle_write(Message m) override {
    if (m.rtp()) {
      // The copy has to be made before m is moved into the queue. It keeps the sequence number, so
      // DropOdd drops a repair together with its media packet.
      Message repair = m;
      repair.rtp()->header.payload_type = 53;
      // The packets go into this stage's own queue instead of on to the inner stages, and media
      // leaves ahead of its repair.
      queue_write(std::move(m));
      queue_write(std::move(repair));
      return {};
    }
    return Interceptor::handle_write(std::move(m));
  }
  error::Result<void> handle_read(Message m) override {
    // The refusal returns before the message is passed on, so it can neither reach an inner stage
    // nor be delivered.
    if (m.rtp() && m.rtp()->header.payload_type == 99) return qs::unexpected(error::Error::OtherRtpErr("refused"));
    return Interceptor::handle_read(std::move(m));
  }
};

TEST(InterceptorChain, LeavingHookMayDropAndInnerStagesMayAdd) {
  std::vector<std::unique_ptr<Interceptor>> v;
  v.push_back(std::make_unique<DropOdd>());
  v.push_back(std::make_unique<Repairs>());
  auto chain = build_chain(std::move(v));
  VirtualClock clock;
  // Four writes make eight queued packets. Numbers 1 and 3 are then dropped along with their
  // repairs, which leaves four.
  for (uint16_t seq = 0; seq < 4; ++seq) ASSERT_TRUE(chain->handle_write(rtp_message(clock.now(), seq)));
  Message rtcp;
  rtcp.body = rtcp::Compound{rtcp::Packet(rtcp::PictureLossIndication{})};
  ASSERT_TRUE(chain->handle_write(std::move(rtcp)));
  std::vector<std::string> out;
  for (auto& m : drain_writes(*chain))
    out.push_back(m.rtp() ? std::to_string(m.rtp()->header.sequence_number) + "/" +
                                std::to_string(m.rtp()->header.payload_type)
                          : "rtcp");
  // The stage's own packets leave first (in order), then what passed it.
  EXPECT_EQ(out, (std::vector<std::string>{"0/102", "0/53", "2/102", "2/53", "rtcp"}));
}

TEST(InterceptorChain, AnOuterStageWrapsABuiltChainAndSeesInnerErrors) {
  std::vector<std::string> log;
  std::vector<std::unique_ptr<Interceptor>> v;
  v.push_back(std::make_unique<Probe>("inner", &log));
  v.push_back(std::make_unique<Repairs>());
  auto chain = build_chain(std::move(v));
  auto outer = std::make_unique<Probe>("outer", &log);
  // The outer stage takes ownership of the finished chain, which already has its end stage, so
  // none is added here.
  outer->set_next(std::move(chain));
  EXPECT_EQ(chain_names(*outer), (std::vector<std::string>{"outer", "inner", "repairs", "end"}));
  VirtualClock clock;
  ASSERT_TRUE(outer->handle_read(rtp_message(clock.now(), 1)));
  auto refused = rtp_message(clock.now(), 2);
  // This is the one payload type that Repairs refuses. The error has to travel back through both
  // probes unchanged.
  refused.rtp()->header.payload_type = 99;
  auto r = outer->handle_read(std::move(refused));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Other RTP Err: refused");
  auto delivered = outer->poll_read();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->rtp()->header.sequence_number, 1);
  EXPECT_FALSE(outer->poll_read());
  // The refused packet is logged as well, since each probe notes a message before passing it on.
  EXPECT_EQ(log, (std::vector<std::string>{"outer:read:1", "inner:read:1", "outer:read:2", "inner:read:2"}));
}

TEST(InterceptorChain, CloseDropsWhatIsQueued) {
  std::vector<std::unique_ptr<Interceptor>> v;
  v.push_back(std::make_unique<Repairs>());
  auto chain = build_chain(std::move(v));
  VirtualClock clock;
  // Repairs queues two packets of its own for this write, and the read waits to be delivered, so
  // both directions hold something when the chain is closed.
  ASSERT_TRUE(chain->handle_write(rtp_message(clock.now(), 1)));
  ASSERT_TRUE(chain->handle_read(rtp_message(clock.now(), 2)));
  chain->close();
  EXPECT_FALSE(chain->poll_write());
  EXPECT_FALSE(chain->poll_read());
}

TEST(InterceptorChain, StandardStagesKeepTheCallersPayloadTypeAndBytes) {
  std::vector<std::unique_ptr<Interceptor>> v;
  test::add_feedback_stages(v);
  auto chain = build_chain(std::move(v));
  StreamInfo info = video_stream();
  chain->bind_local_stream(info);
  VirtualClock clock;
  auto m = rtp_message(clock.now(), 5);
  m.rtp()->header.payload_type = 126;  // not the bound stream's 102
  m.rtp()->header.marker = true;
  // Taken before the move, as the complete packet is compared at the end: header, extensions and
  // payload.
  const Packet before = *m.rtp();
  ASSERT_TRUE(chain->handle_write(std::move(m)));
  auto out = drain_writes(*chain);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out[0].rtp(), before);
}

// Only the order is checked. The repair stage is outermost, so it sees incoming packets before the
// feedback and NACK stages do.
TEST(InterceptorChain, ViewerReceiveOrderWrappedByAnOuterStage) {
  std::vector<std::unique_ptr<Interceptor>> v;
  v.push_back(std::make_unique<TwccFeedbackStage>());
  v.push_back(std::make_unique<SenderReportStage>());
  v.push_back(std::make_unique<ReceiverReportStage>());
  v.push_back(std::move(NackGenerator::create()).value());
  auto chain = build_chain(std::move(v));
  std::vector<std::string> log;
  auto repair = std::make_unique<Probe>("flexfec-receiver", &log);
  repair->set_next(std::move(chain));
  EXPECT_EQ(chain_names(*repair), (std::vector<std::string>{"flexfec-receiver", "twcc-feedback", "sender-report",
                                                            "receiver-report", "nack-generator", "end"}));
}

// With no next stage set, calls that would go inwards end at the stage itself, and both polls must
// still hand the messages back.
TEST(InterceptorChain, AStageAloneKeepsWhatReachesIt) {
  auto responder = std::move(NackResponder::create()).value();
  responder->bind_local_stream(video_stream());
  VirtualClock clock;
  ASSERT_TRUE(responder->handle_write(rtp_message(clock.now(), 1)));
  ASSERT_TRUE(responder->handle_read(rtp_message(clock.now(), 2)));
  ASSERT_TRUE(responder->handle_timeout(clock.now()));
  // The responder acts only on incoming NACKs and has no timer of its own.
  EXPECT_EQ(responder->poll_timeout(), std::nullopt);
  auto w = responder->poll_write();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->rtp()->header.sequence_number, 1);
  auto r = responder->poll_read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rtp()->header.sequence_number, 2);
}

// The log remembers the last 64 numbers up to the highest one seen. Gaps are listed in sequence
// order, so those before the wrap come ahead of 2 and 3.
TEST(ReceiveLog, MissingNumbersAcrossTheWrap) {
  ReceiveLog log(64);
  for (uint16_t s : {65530, 65531, 65533, 0, 1, 4}) log.add(s);
  EXPECT_EQ(log.missing(), (std::vector<uint16_t>{65532, 65534, 65535, 2, 3}));
  // The argument leaves out the newest two numbers, 3 and 4, which gives packets that are merely
  // out of order time to arrive.
  EXPECT_EQ(log.missing(2), (std::vector<uint16_t>{65532, 65534, 65535, 2}));
  log.add(65532);
  log.add(65534);
  log.add(65535);
  EXPECT_EQ(log.missing(), (std::vector<uint16_t>{2, 3}));
  EXPECT_TRUE(log.received(1));
  EXPECT_FALSE(log.received(2));
  // Numbers that fall out of the window are no longer asked for.
  log.add(50);
  log.add(70);
  auto m = log.missing();
  ASSERT_FALSE(m.empty());
  // With 70 as the highest, the window is 7 to 70, so the older gaps 2, 3, 5 and 6 are gone.
  EXPECT_EQ(m.front(), 7);
  EXPECT_EQ(m.back(), 69);
  EXPECT_EQ(std::count(m.begin(), m.end(), 50), 0);
  // A jump past the whole window asks for nothing.
  log.add(1000);
  EXPECT_TRUE(log.missing().empty());
}

// 500 and 1000 are not powers of two. 32 is one but still too small for the generator, while other
// tests here use it with 64.
TEST(StageOptions, BadSizesAreRefused) {
  EXPECT_FALSE(NackGenerator::create({.size = 500}));
  EXPECT_FALSE(NackGenerator::create({.size = 32}));
  EXPECT_FALSE(NackResponder::create({.size = 1000}));
  EXPECT_EQ(NackResponder::create({.size = 1000}).error().to_string(),
            "Other RTP Err: NACK send buffer of 1000 packets: must be a power of two up to 32768");
}

TEST(NackOverALossyLink, LostPacketsAreAskedForResentAndRecovered) {
  LossyLink link;
  // First transmissions of a few packets are lost; 120 is lost again when
  // first resent, and a burst of four goes at once.
  link.drop = {{10, 0}, {11, 0}, {50, 0}, {120, 0}, {120, 1}, {150, 0}, {151, 0}, {152, 0}, {153, 0}, {199, 0}};
  // Each payload byte is the low byte of the sequence number, so a packet delivered under a wrong
  // number would show below.
  for (uint16_t seq = 0; seq < 200; ++seq) {
    link.send(seq, seq * 3000u);
    link.step(5ms);
  }
  // One more packet so that the last loss has a later arrival behind it.
  link.send(200, 600000);
  // Another 300 ms with no new media gives the last requests and resends time to finish.
  for (int i = 0; i < 60; ++i) link.step(5ms);
  ASSERT_EQ(link.failure, "");

  for (uint16_t seq = 0; seq <= 200; ++seq) {
    ASSERT_TRUE(link.delivered.count(seq)) << "sequence " << seq << " never arrived";
    EXPECT_EQ(link.delivered[seq], std::vector<uint8_t>(100, uint8_t(seq)));
  }
  EXPECT_EQ(link.transmissions[10], 2);
  // The first transmission and the first resend of 120 are both dropped, so it takes a third.
  // Packet 10 needs two and packet 0, which was not lost, exactly one.
  EXPECT_EQ(link.transmissions[120], 3);
  EXPECT_EQ(link.transmissions[0], 1);
  // Resends carry the transport-wide number of their first transmission.
  for (const auto& [seq, numbers] : link.received_twcc)
    for (uint16_t n : numbers) EXPECT_EQ(n, link.sent_twcc[seq]) << "sequence " << seq;
  // Without these checks the test could pass while one of the feedback stages stayed silent.
  EXPECT_GT(link.nacks, 0);
  EXPECT_GT(link.twcc_feedbacks, 0);
  EXPECT_GT(link.receiver_reports, 0);
  EXPECT_GT(link.sender_reports, 0);
}

struct LossCase {
  int percent;
  uint32_t seed;
};

class NackUnderRandomLoss : public ::testing::TestWithParam<LossCase> {};

// The failure text is checked first, because the other results mean little if the run itself broke
// down.
TEST_P(NackUnderRandomLoss, EveryPacketArrivesInTheEnd) {
  const auto run = test::run_random_loss(GetParam().percent / 100.0, GetParam().seed);
  ASSERT_EQ(run.failure, "");
  EXPECT_EQ(run.never_delivered, std::vector<uint16_t>{}) << "sequence numbers that never arrived";
  // The run without loss guards against needless requests: nothing may be resent when nothing is
  // missing.
  if (GetParam().percent > 0) EXPECT_GT(run.resent, 0);
  else EXPECT_EQ(run.resent, 0);
}

// Each loss rate over several seeds: one seed can hide a pattern the
// responder or the generator gets wrong.
std::vector<LossCase> loss_cases() {
  // Four rates with three seeds each give twelve cases.
  std::vector<LossCase> out;
  for (int percent : {0, 5, 20, 40})
    for (uint32_t seed : {1u, 2u, 3u}) out.push_back({percent, seed});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Rates, NackUnderRandomLoss, ::testing::ValuesIn(loss_cases()), [](const auto& info) {
  // Gives names such as Percent20Seed3, which identify a failing case without counting through the
  // list.
  return "Percent" + std::to_string(info.param.percent) + "Seed" + std::to_string(info.param.seed);
});

// Packet 3 is the only gap. The timer starts with the stream and the default interval is 100 ms,
// so the call at 99 ms must stay silent and the one at 100 ms must ask.
TEST(NackGenerator, AsksEveryIntervalUntilThePacketArrives) {
  auto gen = std::move(NackGenerator::create({.sender_ssrc = 5})).value();
  std::vector<std::unique_ptr<Interceptor>> v;
  v.push_back(std::move(gen));
  auto chain = build_chain(std::move(v));
  chain->bind_remote_stream(video_stream());
  VirtualClock clock;
  for (uint16_t seq : {1, 2, 4, 5}) ASSERT_TRUE(chain->handle_read(rtp_message(clock.now(), seq)));
  ASSERT_EQ(chain->poll_timeout(), clock.now() + 100ms);
  clock.advance(99ms);
  ASSERT_TRUE(chain->handle_timeout(clock.now()));
  EXPECT_TRUE(drain_writes(*chain).empty());
  clock.advance(1ms);
  ASSERT_TRUE(chain->handle_timeout(clock.now()));
  auto out = drain_writes(*chain);
  ASSERT_EQ(out.size(), 1u);
  const auto* nack = (*out[0].rtcp())[0].as<rtcp::GenericNack>();
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->sender_ssrc, 5u);
  EXPECT_EQ(nack->media_ssrc, kVideoSsrc);
  EXPECT_EQ(nack->lost(), std::vector<uint16_t>{3});
  // No cap on the requests is set here, so the same number is asked for again at the next
  // interval.
  clock.advance(100ms);
  ASSERT_TRUE(chain->handle_timeout(clock.now()));
  EXPECT_EQ(drain_writes(*chain).size(), 1u);
  // The late arrival closes the gap, and with no gap left the round sends no packet at all, not
  // even an empty NACK.
  ASSERT_TRUE(chain->handle_read(rtp_message(clock.now(), 3)));
  clock.advance(100ms);
  ASSERT_TRUE(chain->handle_timeout(clock.now()));
  EXPECT_TRUE(drain_writes(*chain).empty());
}

// The numbers the next NACK round asks for, `step` from now.
std::vector<uint16_t> next_round(Interceptor& chain, VirtualClock& clock, Duration step) {
  // The step should be the generator's interval, so that each call covers one round. All messages
  // drained here must be RTCP, as m.rtcp() is dereferenced unchecked; callers therefore write no
  // media into the chain.
  clock.advance(step);
  EXPECT_TRUE(chain.handle_timeout(clock.now()));
  std::vector<uint16_t> lost;
  for (const auto& m : drain_writes(chain))
    for (const auto& p : *m.rtcp())
      if (const auto* n = p.as<rtcp::GenericNack>())
        for (uint16_t s : n->lost()) lost.push_back(s);
  return lost;
}

// With a cap, a lost packet is asked for that many times and then given up,
// while later losses are still asked for; a number reused after the window
// moved on is asked for afresh.
TEST(NackGenerator, GivesUpALostPacketAfterItsRequests) {
  std::vector<std::unique_ptr<Interceptor>> v;
  // The cap of 3 counts requests for each missing number separately, not rounds.
  v.push_back(std::move(NackGenerator::create({.size = 64, .interval = 20ms, .max_requests = 3})).value());
  auto chain = build_chain(std::move(v));
  chain->bind_remote_stream(video_stream());
  VirtualClock clock;
  auto asked = [&] { return next_round(*chain, clock, 20ms); };
  for (uint16_t seq : {1, 2, 4}) ASSERT_TRUE(chain->handle_read(rtp_message(clock.now(), seq)));
  EXPECT_EQ(asked(), std::vector<uint16_t>{3});
  EXPECT_EQ(asked(), std::vector<uint16_t>{3});
  ASSERT_TRUE(chain->handle_read(rtp_message(clock.now(), 6)));
  // This is the third and last request for 3 and the first for 5, so 5 goes on for two more rounds
  // on its own.
  EXPECT_EQ(asked(), (std::vector<uint16_t>{3, 5}));
  EXPECT_EQ(asked(), std::vector<uint16_t>{5});
  EXPECT_EQ(asked(), std::vector<uint16_t>{5});
  EXPECT_TRUE(asked().empty());
  // 67 takes 3's slot: once missing, it is asked for three times too.
  for (uint16_t seq = 7; seq <= 66; ++seq) ASSERT_TRUE(chain->handle_read(rtp_message(clock.now(), seq)));
  // Only 67 is skipped. As 67 = 3 + 64, it shares a slot with 3 in the window of 64, and the
  // used-up count of 3 must not carry over to it.
  ASSERT_TRUE(chain->handle_read(rtp_message(clock.now(), 68)));
  EXPECT_EQ(asked(), std::vector<uint16_t>{67});
  EXPECT_EQ(asked(), std::vector<uint16_t>{67});
  EXPECT_EQ(asked(), std::vector<uint16_t>{67});
  EXPECT_TRUE(asked().empty());
}

// With a round trip known, a packet is asked for again only once an answer
// to the last request could have come back; a new loss is asked for at the
// next round whatever the spacing of the older one, and a round trip that
// grows spaces the requests further from then on.
TEST(NackGenerator, AsksForAPacketAgainOnlyAfterARoundTrip) {
  // The generator's callback holds a reference to this variable, so it must outlive the chain, and
  // a later change to it takes effect at once.
  Duration rtt = 50ms;
  std::vector<std::unique_ptr<Interceptor>> v;
  v.push_back(std::move(NackGenerator::create(
                            {.size = 64, .interval = 20ms, .max_requests = 10, .round_trip = [&rtt] { return rtt; }}))
                  .value());
  auto chain = build_chain(std::move(v));
  chain->bind_remote_stream(video_stream());
  VirtualClock clock;
  auto asked = [&] { return next_round(*chain, clock, 20ms); };
  // The gap at 3 opens at time 0. The times noted below count from here, one round every 20 ms.
  for (uint16_t seq : {1, 2, 4}) ASSERT_TRUE(chain->handle_read(rtp_message(clock.now(), seq)));
  EXPECT_EQ(asked(), std::vector<uint16_t>{3});  // 20 ms
  EXPECT_TRUE(asked().empty());                  // 40 ms: 20 ms since the request
  ASSERT_TRUE(chain->handle_read(rtp_message(clock.now(), 6)));
  EXPECT_EQ(asked(), std::vector<uint16_t>{5});  // 60 ms: 40 ms since 3 was asked for
  EXPECT_EQ(asked(), std::vector<uint16_t>{3});  // 80 ms: 60 ms since
  // At 50 ms, 5 would be due again at 120 ms, which is 60 ms after its request. At 100 ms nothing
  // is due before 160 ms.
  rtt = 100ms;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(asked().empty());  // 100 to 140 ms
  EXPECT_EQ(asked(), std::vector<uint16_t>{5});               // 160 ms: 100 ms after 60
  EXPECT_EQ(asked(), std::vector<uint16_t>{3});               // 180 ms: 100 ms after 80
}

TEST(NackGenerator, IgnoresStreamsWithoutNackFeedback) {
  std::vector<std::unique_ptr<Interceptor>> v;
  v.push_back(std::move(NackGenerator::create()).value());
  auto chain = build_chain(std::move(v));
  StreamInfo audio = video_stream();
  // Without a "nack" entry in its feedback list the stream is not watched, so the gap from 1 to 5
  // is ignored and no timer is set.
  audio.rtcp_feedback = {{"transport-cc", ""}};
  chain->bind_remote_stream(audio);
  VirtualClock clock;
  for (uint16_t seq : {1, 5}) ASSERT_TRUE(chain->handle_read(rtp_message(clock.now(), seq)));
  EXPECT_EQ(chain->poll_timeout(), std::nullopt);
}

TEST(NackResponder, KeepsTheLast1024Packets) {
  std::vector<std::unique_ptr<Interceptor>> v;
  v.push_back(std::move(NackResponder::create()).value());
  auto chain = build_chain(std::move(v));
  chain->bind_local_stream(video_stream());
  VirtualClock clock;
  // The numbers run from 65000 across the wrap to 563. The last 1024 of the 1100 packets are those
  // from offset 76 on.
  for (uint32_t i = 0; i < 1100; ++i) ASSERT_TRUE(chain->handle_write(rtp_message(clock.now(), uint16_t(65000 + i))));
  // Clears the first transmissions, so that only resends are counted below.
  drain_writes(*chain);
  Message nack;
  // 65000 + 50 has been overwritten; 65000 + 100 and 65000 + 1099 are kept.
  const uint16_t lost[] = {uint16_t(65000 + 50), uint16_t(65000 + 100), uint16_t(65000 + 1099)};
  nack.body = rtcp::Compound{rtcp::Packet(rtcp::GenericNack{1, kVideoSsrc, rtcp::GenericNack::pairs_for(lost)})};
  ASSERT_TRUE(chain->handle_read(std::move(nack)));
  auto out = drain_writes(*chain);
  // The overwritten packet is skipped without an error, and the other two are still sent in the
  // order asked.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].rtp()->header.sequence_number, uint16_t(65100));
  EXPECT_EQ(out[1].rtp()->header.sequence_number, uint16_t(65000 + 1099));
}

TEST(ReportStages, SenderReportCountsAndExtrapolatesTime) {
  VirtualClock clock;
  // A fixed wall clock tied to the virtual one makes the NTP time in the report predictable.
  const time::SystemInstant wall(clock.now(), 1'700'000'000, 0);
  std::vector<std::unique_ptr<Interceptor>> v;
  v.push_back(std::make_unique<SenderReportStage>(SenderReportOptions{.interval = 1s, .wall = wall}));
  auto chain = build_chain(std::move(v));
  chain->bind_local_stream(video_stream());
  const Instant start = clock.now();
  for (uint16_t i = 0; i < 10; ++i) {
    // Steps of 3000 ticks every 10 ms do not match the 90 kHz clock. A report that extrapolated
    // from the timestamp steps instead of the clock rate would therefore give a wrong time.
    ASSERT_TRUE(chain->handle_write(rtp_message(clock.now(), i, 1000 + i * 3000u)));
    clock.advance(10ms);
  }
  EXPECT_EQ(drain_writes(*chain).size(), 10u);
  EXPECT_EQ(chain->poll_timeout(), start + 1s);
  // Moves to exactly one second after the start, whatever the loop has already used up.
  clock.advance(start + 1s - clock.now());
  ASSERT_TRUE(chain->handle_timeout(clock.now()));
  auto out = drain_writes(*chain);
  ASSERT_EQ(out.size(), 1u);
  const auto* sr = (*out[0].rtcp())[0].as<rtcp::SenderReport>();
  ASSERT_TRUE(sr);
  EXPECT_EQ(sr->ssrc, kVideoSsrc);
  EXPECT_EQ(sr->packet_count, 10u);
  // Ten payloads of 100 bytes each; headers are not counted.
  EXPECT_EQ(sr->octet_count, 1000u);
  EXPECT_EQ(sr->ntp_time, wall.ntp(clock.now()));
  // Last packet at 90 ms with timestamp 28000; 910 ms later at 90 kHz.
  EXPECT_EQ(sr->rtp_time, 28000u + 81900u);
  // The next report is due one full interval after this one.
  EXPECT_EQ(chain->poll_timeout(), clock.now() + 1s);
}

TEST(ReportStages, ReceiverReportLossJitterAndLastSenderReport) {
  VirtualClock clock;
  std::vector<std::unique_ptr<Interceptor>> v;
  v.push_back(std::make_unique<ReceiverReportStage>(ReceiverReportOptions{.interval = 1s, .sender_ssrc = 77}));
  auto chain = build_chain(std::move(v));
  chain->bind_remote_stream(video_stream());
  const Instant start = clock.now();
  // Packets 65530 .. 65535, 0 .. 3 every 10 ms with matching timestamps; 65533 is lost.
  for (int i = 0; i < 10; ++i) {
    // The cast wraps, so i = 6 gives 0. Time moves on for the lost packet too, which keeps
    // arrivals in step with their timestamps.
    const uint16_t seq = uint16_t(65530 + i);
    if (seq != 65533) {
      // 900 ticks are 10 ms at 90 kHz, the same as the spacing of arrivals, so the jitter must
      // stay 0.
      ASSERT_TRUE(chain->handle_read(rtp_message(clock.now(), seq, uint32_t(i * 900))));
    }
    clock.advance(10ms);
  }
  Message sr;
  // The message's own time is when the sender report arrived; the delay in the receiver report is
  // counted from it.
  sr.now = clock.now();
  sr.body = rtcp::Compound{rtcp::Packet(rtcp::SenderReport{kVideoSsrc, 0x0000123456780000ull, 0, 0, 0, {}, {}})};
  ASSERT_TRUE(chain->handle_read(std::move(sr)));
  while (chain->poll_read()) {
  }
  const Instant sr_time = clock.now();
  clock.advance(start + 1s - clock.now());
  ASSERT_TRUE(chain->handle_timeout(clock.now()));
  auto out = drain_writes(*chain);
  ASSERT_EQ(out.size(), 1u);
  const auto* rr = (*out[0].rtcp())[0].as<rtcp::ReceiverReport>();
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->ssrc, 77u);
  ASSERT_EQ(rr->reports.size(), 1u);
  const auto& b = rr->reports[0];
  EXPECT_EQ(b.ssrc, kVideoSsrc);
  // The upper 16 bits count the wraps, here one, and the lower 16 hold the highest number, 3.
  EXPECT_EQ(b.highest_sequence, 65536u + 3u);
  EXPECT_EQ(b.lost_packets(), 1);
  // One of ten expected packets was lost. The fraction is in units of 1/256, and 256 / 10 rounds
  // down to 25.
  EXPECT_EQ(b.fraction_lost, 256 / 10);
  EXPECT_EQ(b.jitter, 0u);
  // This is the middle 32 bits of the 64-bit NTP time in the sender report.
  EXPECT_EQ(b.last_sender_report, 0x12345678u);
  // The unit is 1/65536 of a second. The sender report came at 100 ms and this one leaves at 1 s,
  // so 900 ms become 58982.
  EXPECT_EQ(b.delay_since_last_sender_report, uint32_t((clock.now() - sr_time) / 1us * 65536 / 1'000'000));
  // The next interval with no loss reports a fraction of 0.
  ASSERT_TRUE(chain->handle_read(rtp_message(clock.now(), 4, 9000)));
  // Packet 4 is the only one expected in this interval and it did arrive. The fraction covers just
  // the time since the last report, unlike the total loss.
  clock.advance(1s);
  ASSERT_TRUE(chain->handle_timeout(clock.now()));
  out = drain_writes(*chain);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ((*out[0].rtcp())[0].as<rtcp::ReceiverReport>()->reports[0].fraction_lost, 0);
}

TEST(TwccFeedbackStage, ReportsArrivalsEveryInterval) {
  VirtualClock clock;
  std::vector<std::unique_ptr<Interceptor>> v;
  v.push_back(std::make_unique<TwccFeedbackStage>(TwccFeedbackOptions{.interval = 100ms, .sender_ssrc = 4}));
  auto chain = build_chain(std::move(v));
  chain->bind_remote_stream(video_stream());
  // Transport-wide numbers 0..9 arrive 2 ms apart, 4 is lost, 7 arrives 80 ms late.
  for (uint16_t n = 0; n < 10; ++n) {
    // Both numbers are left out here but still take their 2 ms. 7 is sent later, while 4 stays
    // lost.
    if (n == 4 || n == 7) {
      clock.advance(2ms);
      continue;
    }
    // The RTP numbers start at 1000 to keep them apart from the transport-wide numbers, which are
    // the ones reported.
    auto m = rtp_message(clock.now(), uint16_t(1000 + n));
    ASSERT_TRUE(m.rtp()->header.set_extension(kTwccId, TransportCcExtension{n}.bytes()));
    ASSERT_TRUE(chain->handle_read(std::move(m)));
    clock.advance(2ms);
  }
  // The loop ended at 20 ms, so 7 arrives at 80 ms.
  clock.advance(60ms);
  auto late = rtp_message(clock.now(), 1007);
  ASSERT_TRUE(late.rtp()->header.set_extension(kTwccId, TransportCcExtension{7}.bytes()));
  ASSERT_TRUE(chain->handle_read(std::move(late)));
  clock.advance(100ms);
  ASSERT_TRUE(chain->handle_timeout(clock.now()));
  auto out = drain_writes(*chain);
  ASSERT_EQ(out.size(), 1u);
  // Going through the wire format also proves that the deltas and chunks can be encoded.
  auto bytes = rtcp::serialize(*out[0].rtcp());
  ASSERT_TRUE(bytes);
  auto parsed = rtcp::parse(*bytes);
  ASSERT_TRUE(parsed);
  const auto* f = (*parsed)[0].as<rtcp::TransportCcFeedback>();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->sender_ssrc, 4u);
  EXPECT_EQ(f->media_ssrc, kVideoSsrc);
  EXPECT_EQ(f->base_sequence, 0);
  EXPECT_EQ(f->status_count, 10);
  const auto st = f->statuses();
  std::string shape;
  for (const auto& s : st) shape += char('0' + int(s.symbol));
  // Deltas count 250 microseconds. 7 comes 68 ms after 6, which is 272 units and too many for one
  // byte. 8 came 64 ms before 7, and a negative delta also needs the large form, so both show as
  // 2.
  EXPECT_EQ(shape, "1111011221");
  // Arrival times rebuilt from the deltas: 2 ms apart, 7 at 80 ms after 0.
  int64_t t = int64_t(f->reference_time) * 64000;
  std::map<uint16_t, int64_t> arrival;
  for (const auto& s : st)
    if (s.delta) arrival[s.sequence] = t += int64_t(*s.delta) * 250;
  // 8 follows 6 by 4 ms although 7 lies between them in number. The steps there and back must add
  // up exactly.
  EXPECT_EQ(arrival[1] - arrival[0], 2000);
  EXPECT_EQ(arrival[8] - arrival[6], 4000);
  EXPECT_EQ(arrival[7] - arrival[0], 80000);
}

// A delta has at most 16 signed bits, so 32767 units of 250 microseconds or about 8.19 s. The 9 s
// gap is 36000 units and forces a second message with a reference time of its own.
TEST(TwccRecorder, SplitsWhenADeltaDoesNotFit) {
  TwccRecorder r(1);
  r.record(2, 10, 0);
  r.record(2, 11, 1000);
  r.record(2, 12, 1000 + 9'000'000);  // 9 s later: beyond a 16-bit delta
  r.record(2, 14, 1000 + 9'000'000 + 500);
  auto fb = r.build();
  ASSERT_EQ(fb.size(), 2u);
  EXPECT_EQ(fb[0].base_sequence, 10);
  EXPECT_EQ(fb[0].status_count, 2);
  EXPECT_EQ(fb[1].base_sequence, 12);
  // The second message covers 12 to 14, with 13 counted as not received.
  EXPECT_EQ(fb[1].status_count, 3);
  // The cast keeps the comparison right when the eight-bit counter goes from 255 to 0.
  EXPECT_EQ(fb[1].feedback_count, uint8_t(fb[0].feedback_count + 1));
  // Building takes the recorded arrivals out, so the next feedback does not report them again.
  EXPECT_TRUE(r.empty());
}

TEST(TwccRecorder, EncodesChunksCompactly) {
  using S = rtcp::StatusSymbol;
  // A one-bit vector holds 14 symbols, so 20 equal ones would need two vectors but only one run.
  std::vector<S> run(20, S::SmallDelta);
  auto c = encode_status_chunks(run);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(std::get<rtcp::RunLengthChunk>(c[0]).run_length, 20);
  // As runs this would take five chunks. The large delta needs two bits for each symbol, and the
  // five symbols fit in the seven places of one vector.
  std::vector<S> mixed = {S::SmallDelta, S::NotReceived, S::SmallDelta, S::LargeDelta, S::SmallDelta};
  c = encode_status_chunks(mixed);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_TRUE(std::get<rtcp::StatusVectorChunk>(c[0]).two_bit);
  // With no large delta present, one bit for each symbol is enough.
  std::vector<S> ones = {S::SmallDelta, S::NotReceived, S::SmallDelta, S::NotReceived, S::SmallDelta, S::SmallDelta};
  c = encode_status_chunks(ones);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_FALSE(std::get<rtcp::StatusVectorChunk>(c[0]).two_bit);
}

}  // namespace
}  // namespace qs::rtp
