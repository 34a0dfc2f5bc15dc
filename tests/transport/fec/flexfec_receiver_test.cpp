#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/impair/impairment.h"
#include "transport/fec/flexfec.h"
#include "transport/fec/flexfec_receiver.h"
#include "transport/fec/flexfec_sender.h"
#include "transport/rtp/stages.h"

namespace qs::fec::flexfec {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
constexpr std::uint32_t kVideo = 0x11223344, kAudio = 0x0A0B0C0D, kRepairSsrc = 0x55667788;

// A packet with a bit of everything the sender protects, varied by sequence
// number: marker, payload type, timestamp, CSRCs, one- and two-byte header
// extensions, padding and payloads of different lengths.
rtp::Packet packet(std::uint32_t ssrc, std::uint16_t seq, std::optional<bool> marker = std::nullopt) {
  rtp::Packet p;
  p.header.marker = marker ? *marker : seq % 5 == 0;
  p.header.payload_type = std::uint8_t(96 + seq % 3);
  p.header.sequence_number = seq;
  p.header.timestamp = 0xFFFF0000u + seq * 90u;
  p.header.ssrc = ssrc;
  for (std::uint16_t i = 0; i < seq % 3; ++i) p.header.csrc.push_back(0xC0000000u + i);
  const std::uint8_t ext[3] = {std::uint8_t(seq), std::uint8_t(seq >> 8), 7};
  if (seq % 4 == 1) {
    EXPECT_TRUE(p.header.set_extension(3, std::span(ext, 2)));
  }
  if (seq % 4 == 2) {
    EXPECT_TRUE(p.header.set_extension(200, std::span(ext, 3)));
  }
  for (std::size_t i = 0; i < 20 + seq * 37u % 200; ++i) p.payload.push_back(std::uint8_t(seq * 13 + i));
  if (seq % 7 == 3) p.set_padding(std::uint8_t(1 + seq % 4));
  return p;
}

Bytes bytes_of(const rtp::Packet& p) { return *p.serialize(); }
Bytes original(std::uint16_t seq) { return bytes_of(packet(kVideo, seq)); }

// The next stage: keeps what reaches it; fails the calls it is told to.
class Recorder final : public rtp::Interceptor {
 public:
  Recorder(std::shared_ptr<std::vector<rtp::Message>> seen, std::set<std::size_t> fail_calls)
      : seen_(std::move(seen)), fail_calls_(std::move(fail_calls)) {}
  std::string_view name() const override { return "recorder"; }
  error::Result<void> handle_read(rtp::Message m) override {
    if (fail_calls_.contains(calls_++)) return qs::unexpected(error::Error::OtherRtpErr("next stage failed"));
    seen_->push_back(std::move(m));
    return {};
  }

 private:
  std::shared_ptr<std::vector<rtp::Message>> seen_;
  std::set<std::size_t> fail_calls_;
  std::size_t calls_ = 0;
};

// The receiver over a recorder, and what happened to what it was handed.
struct Harness {
  explicit Harness(std::set<std::size_t> fail_calls = {})
      : receiver(std::make_unique<Recorder>(seen, std::move(fail_calls)), repaired) {}

  // Hands in one message; the packets that reach the next stage after the
  // first `passed` ones are rebuilt ones and are checked against what was
  // sent (`originals`, else the video packet `original` makes).
  error::Result<void> read(rtp::Message m, std::size_t passed) {
    const std::size_t before = seen->size();
    auto r = receiver.handle_read(std::move(m));
    for (std::size_t i = before + passed; i < seen->size(); ++i) {
      const rtp::Packet& p = *(*seen)[i].rtp();
      rebuilt.push_back(p.header.sequence_number);
      const auto it = originals.find(p.header.sequence_number);
      EXPECT_EQ(bytes_of(p), it == originals.end() ? original(p.header.sequence_number) : it->second)
          << "rebuilt " << p.header.sequence_number;
    }
    return r;
  }
  error::Result<void> media(const rtp::Packet& p, Instant now) {
    if (p.header.ssrc == kVideo) originals[p.header.sequence_number] = bytes_of(p);
    return read(rtp::Message{now, {}, p}, 1);
  }
  error::Result<void> repair(Bytes payload, Instant now) {
    rtp::Packet r;
    r.header.payload_type = kRepairPayloadType;
    r.header.ssrc = kRepairSsrc;
    r.payload = std::move(payload);
    return read(rtp::Message{now, {}, std::move(r)}, 0);
  }
  std::vector<int> order() const {
    std::vector<int> o;
    for (const auto& m : *seen) o.push_back(m.rtp() ? int(m.rtp()->header.sequence_number) : -1);
    return o;
  }

  std::shared_ptr<std::vector<rtp::Message>> seen = std::make_shared<std::vector<rtp::Message>>();
  std::shared_ptr<std::atomic<std::uint64_t>> repaired = std::make_shared<std::atomic<std::uint64_t>>(0);
  FlexFecReceiver receiver;
  std::map<std::uint16_t, Bytes> originals;
  std::vector<std::uint16_t> rebuilt;
};

// The repair payload `index` of `count` over the `n` packets from `base`
// (consecutive, as the sender groups them).
Bytes repair_payload(std::uint16_t base, std::size_t n, std::size_t count = 1, std::size_t index = 0) {
  std::vector<Bytes> pkts;
  for (std::size_t i = 0; i < n; ++i) pkts.push_back(original(std::uint16_t(base + i)));
  std::vector<std::span<const std::uint8_t>> group(pkts.begin(), pkts.end());
  rtp::Packet r;
  build_repair(group, count, index, {kRepairPayloadType, 1, 2, kRepairSsrc, kVideo, base}, r);
  return r.payload;
}

// One step of an edge case.
struct Event {
  enum Kind { media, repairs, rtcp, advance } kind = media;
  std::uint32_t ssrc = kVideo;
  std::uint16_t seq = 0;   // media: the first; repairs: the first SN base
  std::size_t number = 1;  // media: packets in a row; repairs: records in a row
  std::size_t n = 0;       // repairs: packets each protects, from its base
  Duration time{};
  std::function<void(Bytes&)> damage;
};

Event M(std::uint16_t seq, std::size_t number = 1, std::uint32_t ssrc = kVideo) {
  Event e;
  e.ssrc = ssrc;
  e.seq = seq;
  e.number = number;
  return e;
}
Event Audio(std::uint16_t seq, std::size_t number = 1) { return M(seq, number, kAudio); }
// `number` records of `n` packets each, the next one's base right after.
Event R(std::uint16_t base, std::size_t n, std::size_t number = 1) {
  Event e = M(base, number);
  e.kind = Event::repairs;
  e.n = n;
  return e;
}
Event Damaged(std::uint16_t base, std::size_t n, std::function<void(Bytes&)> damage) {
  Event e = R(base, n);
  e.damage = std::move(damage);
  return e;
}
Event Rtcp() {
  Event e;
  e.kind = Event::rtcp;
  return e;
}
Event After(Duration d) {
  Event e;
  e.kind = Event::advance;
  e.time = d;
  return e;
}

struct EdgeCase {
  const char* name;
  std::vector<Event> events;
  std::vector<std::uint16_t> rebuilt;  // in delivery order
  std::optional<std::vector<int>> order;  // what reached the next stage (-1: RTCP)
  std::size_t stored;      // repair records left
  std::size_t remembered;  // packets remembered
};

class EdgeCases : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeCases, Receiver) {
  const auto& c = GetParam();
  Harness h;
  Instant now{};
  for (const auto& e : c.events) {
    switch (e.kind) {
      case Event::media:
        for (std::size_t i = 0; i < e.number; ++i)
          ASSERT_TRUE(h.media(packet(e.ssrc, std::uint16_t(e.seq + i)), now));
        break;
      case Event::repairs:
        for (std::size_t i = 0; i < e.number; ++i) {
          Bytes b = repair_payload(std::uint16_t(e.seq + i * e.n), e.n);
          if (e.damage) e.damage(b);
          ASSERT_TRUE(h.repair(std::move(b), now));
        }
        break;
      case Event::rtcp:
        ASSERT_TRUE(h.read(rtp::Message{now, {}, rtp::rtcp::Compound{}}, 1));
        break;
      case Event::advance:
        now += e.time;
        break;
    }
  }
  EXPECT_EQ(h.rebuilt, c.rebuilt);
  EXPECT_EQ(h.repaired->load(), h.rebuilt.size());
  if (c.order) {
    EXPECT_EQ(h.order(), *c.order);
  }
  EXPECT_EQ(h.receiver.decoder().stored_repairs(), c.stored);
  EXPECT_EQ(h.receiver.decoder().remembered(), c.remembered);
}

void clear_bit(Bytes& b, std::size_t at) { b[at] &= 0x7F; }

INSTANTIATE_TEST_SUITE_P(
    Table, EdgeCases,
    ::testing::Values(
        // 100-102 protected, 100 and 102 here: 101 comes after the packet
        // that completed the set, byte for byte (marker, payload type,
        // timestamp, CSRCs, extension, padding, payload).
        EdgeCase{"one_missing_rebuilt", {M(100), M(102), R(100, 3)}, {101}, {{100, 102, 101}}, 0, 3},
        EdgeCase{"kept_until_the_set_completes", {M(100), R(100, 3), M(102)}, {101}, {{100, 102, 101}}, 0, 3},
        EdgeCase{"kept_while_two_missing", {M(100), R(100, 3)}, {}, {{100}}, 1, 1},
        EdgeCase{"all_received_spent", {M(100, 3), R(100, 3)}, {}, {{100, 101, 102}}, 0, 3},
        // A: 10-11, B: 11-12; 10 arrives last. B after A: one scan.
        EdgeCase{"chain_in_one_scan", {R(10, 2), R(11, 2), M(10)}, {11, 12}, {{10, 11, 12}}, 0, 3},
        // B before A: 11 in the first scan, 12 in the next.
        EdgeCase{"chain_in_the_next_scan", {R(11, 2), R(10, 2), M(10)}, {11, 12}, {{10, 11, 12}}, 0, 3},
        EdgeCase{"sn_base_wraps",
                 {M(65530, 3), M(65534, 6), R(65530, 10)},
                 {65533},
                 {{65530, 65531, 65532, 65534, 65535, 0, 1, 2, 3, 65533}},
                 0,
                 10},
        EdgeCase{"lost_after_the_wrap", {M(65530, 6), M(1, 3), R(65530, 10)}, {0}, std::nullopt, 0, 10},
        EdgeCase{"no_final_k_bit_dropped",
                 {M(100), M(102), Damaged(100, 3, [](Bytes& b) { clear_bit(b, 18), clear_bit(b, 20), clear_bit(b, 24); })},
                 {},
                 {{100, 102}},
                 0,
                 2},
        EdgeCase{"k1_clear_22_bytes_dropped",
                 {M(100), M(102), Damaged(100, 3, [](Bytes& b) { clear_bit(b, 18), b.resize(22); })},
                 {},
                 {{100, 102}},
                 0,
                 2},
        EdgeCase{"reserved_bits_ignored",
                 {M(100), M(102), Damaged(100, 3, [](Bytes& b) { b[9] = b[10] = b[11] = 0xFF; })},
                 {101},
                 {{100, 102, 101}},
                 0,
                 3},
        EdgeCase{"two_ssrcs_dropped",
                 {M(100), M(102), Damaged(100, 3, [](Bytes& b) { b[8] = 2; })},
                 {},
                 {{100, 102}},
                 0,
                 2},
        EdgeCase{"length_past_payload_discarded",
                 {M(100), M(102), Damaged(100, 3, [](Bytes& b) { b[2] ^= 0x80; }), M(101)},
                 {},
                 {{100, 102, 101}},
                 0,
                 3},
        // The late original is passed on again but changes nothing.
        EdgeCase{"late_original_after_rebuild",
                 {M(100), M(102), R(100, 3), M(101)},
                 {101},
                 {{100, 102, 101, 101}},
                 0,
                 3},
        EdgeCase{"window_forgets_the_oldest", {M(0), M(2, 4096), R(0, 2)}, {}, std::nullopt, 1, 4096},
        EdgeCase{"window_keeps_4096", {M(0), M(2, 4095), R(0, 2)}, {1}, std::nullopt, 0, 4096},
        EdgeCase{"audio_shares_the_window", {M(0), Audio(0, 4096), R(0, 2)}, {}, std::nullopt, 1, 4096},
        // 257 records of two missing packets each: the first one goes.
        EdgeCase{"bound_drops_the_oldest_record", {R(1000, 2, 257), M(1000), M(1002)}, {1003}, std::nullopt, 255, 3},
        EdgeCase{"records_a_second_old_dropped",
                 {R(100, 2), After(std::chrono::seconds(1)), R(200, 2), M(100)},
                 {},
                 {{100}},
                 1,
                 1},
        EdgeCase{"records_younger_than_a_second_kept",
                 {R(100, 2), After(milliseconds(999)), R(200, 2), M(100)},
                 {101},
                 {{100, 101}},
                 1,
                 2},
        EdgeCase{"stale_record_usable_until_the_next_repair",
                 {R(100, 2), After(std::chrono::seconds(5)), M(100)},
                 {101},
                 {{100, 101}},
                 0,
                 2},
        EdgeCase{"rtcp_and_repairs_never_remembered", {Rtcp(), R(100, 3), Rtcp()}, {}, {{-1, -1}}, 1, 0},
        EdgeCase{"audio_remembered", {Audio(7), M(100)}, {}, {{7, 100}}, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlexFecReceiverStage, NextStageErrorOnMediaIsReturnedAndNothingRemembered) {
  Harness h({0});
  EXPECT_FALSE(h.media(packet(kVideo, 100), {}));
  EXPECT_EQ(h.receiver.decoder().remembered(), 0u);
  EXPECT_TRUE(h.media(packet(kVideo, 100), {}));
  EXPECT_EQ(h.receiver.decoder().remembered(), 1u);
}

TEST(FlexFecReceiverStage, NextStageErrorStopsDeliveryButRebuiltPacketsStayRemembered) {
  // Call 0 passes 10 on; call 1 (rebuilt 11) fails; 12 is not delivered.
  Harness h({1});
  ASSERT_TRUE(h.repair(repair_payload(10, 2), {}));
  ASSERT_TRUE(h.repair(repair_payload(11, 2), {}));
  EXPECT_FALSE(h.media(packet(kVideo, 10), {}));
  EXPECT_EQ(h.order(), (std::vector<int>{10}));
  EXPECT_EQ(h.repaired->load(), 1u);
  EXPECT_EQ(h.receiver.decoder().remembered(), 3u);
  EXPECT_TRUE(h.receiver.decoder().contains({kVideo, 12}));
}

TEST(FlexFecReceiverStage, RebuiltPacketsCarryTheCompletingArrival) {
  Harness h;
  transport::TransportContext context;
  context.ecn = transport::EcnCodepoint::Ect0;
  ASSERT_TRUE(h.media(packet(kVideo, 100), Instant{} + milliseconds(1)));
  rtp::Packet r;
  r.header.payload_type = kRepairPayloadType;
  r.payload = repair_payload(100, 2);
  ASSERT_TRUE(h.read(rtp::Message{Instant{} + milliseconds(7), context, std::move(r)}, 0));
  ASSERT_EQ(h.seen->size(), 2u);
  EXPECT_EQ((*h.seen)[1].now, Instant{} + milliseconds(7));
  EXPECT_EQ((*h.seen)[1].transport, context);
}

// A repair that rebuilds a packet of the repair stream's own payload type
// (possible only when crafted) hands nothing on and counts nothing.
TEST(FlexFecReceiverStage, ARebuiltPacketOfTheRepairTypeIsDropped) {
  Harness h;
  rtp::Packet odd = packet(kVideo, 200);
  odd.header.payload_type = kRepairPayloadType;
  const Bytes odd_bytes = bytes_of(odd);
  ASSERT_TRUE(h.media(packet(kVideo, 201), Instant{}));
  const Bytes second = original(201);
  std::vector<std::span<const std::uint8_t>> group{odd_bytes, second};
  rtp::Packet r;
  build_repair(group, 1, 0, {kRepairPayloadType, 1, 2, kRepairSsrc, kVideo, 200}, r);
  ASSERT_TRUE(h.repair(r.payload, Instant{}));
  EXPECT_EQ(h.order(), std::vector<int>{201});
  EXPECT_EQ(h.repaired->load(), 0u);
}

TEST(FlexFecReceiverStage, RegisterWrapsTheChainAsItsOutermostStage) {
  std::vector<std::unique_ptr<rtp::Interceptor>> stages;
  stages.push_back(std::make_unique<rtp::TwccFeedbackStage>());
  stages.push_back(std::make_unique<rtp::SenderReportStage>());
  stages.push_back(std::make_unique<rtp::ReceiverReportStage>());
  stages.push_back(std::move(rtp::NackGenerator::create()).value());
  auto repaired = std::make_shared<std::atomic<std::uint64_t>>(5);
  auto chain = register_receiver(rtp::build_chain(std::move(stages)), repaired);
  EXPECT_EQ(rtp::chain_names(*chain), (std::vector<std::string>{"flexfec receiver", "twcc-feedback", "sender-report",
                                                                "receiver-report", "nack-generator", "end"}));
  // Streams, timers and reads reach the inner stages.
  rtp::StreamInfo info;
  info.ssrc = kVideo;
  info.clock_rate = 90000;
  info.rtcp_feedback = {{"nack", ""}};
  chain->bind_remote_stream(info);
  ASSERT_TRUE(chain->handle_read(rtp::Message{{}, {}, packet(kVideo, 1)}));
  ASSERT_TRUE(chain->handle_read(rtp::Message{{}, {}, packet(kVideo, 3)}));
  ASSERT_TRUE(chain->poll_timeout());
  ASSERT_TRUE(chain->handle_timeout(*chain->poll_timeout()));
  bool nack = false;
  while (auto m = chain->poll_write()) nack = nack || m->rtcp();
  EXPECT_TRUE(nack);
  EXPECT_EQ(chain->poll_read()->rtp()->header.sequence_number, 1);
  EXPECT_EQ(chain->poll_read()->rtp()->header.sequence_number, 3);
  chain->close();
  EXPECT_EQ(repaired->load(), 5u);
}

// The host's sender, a loss shim and the receiver: what the shim loses and
// the repairs can rebuild arrives byte for byte, and the counter counts it.
struct SendCase {
  const char* name;
  std::uint8_t share;
  std::vector<std::size_t> frames;  // packets per frame
  std::uint16_t first_seq;
  std::set<std::size_t> lost_media;    // positions among the media packets
  std::set<std::size_t> lost_repairs;  // positions among the repair packets
  impair::Impairment impairment;       // seeded loss on top, for every packet
  int rebuilt;                         // -1: whatever the seeded loss allows
};

class AgainstTheSender : public ::testing::TestWithParam<SendCase> {};

TEST_P(AgainstTheSender, RebuildsByteIdenticalPackets) {
  const auto& c = GetParam();
  auto share = std::make_shared<std::atomic<std::uint8_t>>(c.share);
  FlexFecSender sender(kVideo, share, [] { return std::uint16_t(0xFFF0); });
  rtp::StreamInfo info;
  info.ssrc = kVideo;
  info.ssrc_fec = kRepairSsrc;
  info.payload_type_fec = kRepairPayloadType;
  sender.bind_local_stream(info);
  impair::ImpairmentModel shim(c.impairment, 11);
  Harness h;
  std::set<std::uint16_t> lost;
  std::size_t media_index = 0, repair_index = 0;
  std::uint16_t seq = c.first_seq;
  Instant now{};
  for (std::size_t n : c.frames) {
    now += milliseconds(16);
    for (std::size_t i = 0; i < n; ++i) {
      rtp::Packet p = packet(kVideo, seq++, i + 1 == n);
      p.header.payload_type = 102;
      ASSERT_TRUE(sender.handle_write(rtp::Message{now, {}, std::move(p)}));
    }
    while (auto m = sender.poll_write()) {
      // On the wire as bytes, then parsed again as the receiving side does.
      const Bytes wire = bytes_of(*m->rtp());
      const bool is_repair = m->rtp()->header.ssrc == kRepairSsrc;
      if (!is_repair) h.originals[m->rtp()->header.sequence_number] = wire;
      // The shim decides for every packet, so that its draws do not depend
      // on the fixed losses.
      const bool shim_drops = !shim.admit(m->now, wire.size());
      const bool dropped =
          (is_repair ? c.lost_repairs.contains(repair_index++) : c.lost_media.contains(media_index++)) || shim_drops;
      if (dropped) {
        if (!is_repair) lost.insert(m->rtp()->header.sequence_number);
        continue;
      }
      auto parsed = rtp::Packet::parse(wire);
      ASSERT_TRUE(parsed);
      ASSERT_TRUE(h.read(rtp::Message{m->now, {}, std::move(*parsed)}, is_repair ? 0 : 1));
    }
  }
  std::set<std::uint16_t> rebuilt(h.rebuilt.begin(), h.rebuilt.end());
  EXPECT_EQ(rebuilt.size(), h.rebuilt.size()) << "a packet rebuilt twice";
  for (std::uint16_t s : rebuilt) EXPECT_TRUE(lost.contains(s)) << s << " rebuilt but not lost";
  EXPECT_EQ(h.repaired->load(), h.rebuilt.size());
  if (c.rebuilt >= 0) {
    EXPECT_EQ(h.rebuilt.size(), std::size_t(c.rebuilt));
  } else {
    EXPECT_GT(lost.size(), 0u);
    EXPECT_GT(h.rebuilt.size(), 0u);
  }
}

std::vector<std::size_t> mixed_frames(std::size_t count) {
  std::vector<std::size_t> f;
  for (std::size_t i = 0; i < count; ++i) f.push_back(1 + i * 17 % 60);
  return f;
}

std::set<std::size_t> run(std::size_t from, std::size_t n) {
  std::set<std::size_t> s;
  for (std::size_t i = 0; i < n; ++i) s.insert(from + i);
  return s;
}

const impair::Impairment kRandomLoss{.loss = 0.03, .burst_enter = 0.01, .burst_leave = 0.4};

INSTANTIATE_TEST_SUITE_P(
    Streams, AgainstTheSender,
    ::testing::Values(
        SendCase{"one_loss_per_group", 10, {30, 30, 30, 30}, 1000, {5, 37, 64, 119}, {}, {}, 4},
        // 48 packets at 10 %: 5 interleaved repairs take a burst of 5.
        SendCase{"burst_over_interleaved_records", 10, {48}, 1000, run(10, 5), {}, {}, 5},
        SendCase{"burst_longer_than_the_records", 10, {48}, 1000, run(10, 6), {}, {}, 4},
        SendCase{"loss_across_the_sequence_wrap", 20, {30, 30}, 65520, run(14, 4), {}, {}, 4},
        // 12 packets at 10 %: repair 0 (even offsets) is lost with packet 0.
        SendCase{"lost_repair_packet", 10, {12}, 7, {0, 1}, {0}, {}, 1},
        SendCase{"frame_of_48", 10, {48}, 300, {0, 47}, {}, {}, 2},
        // Two groups: 48 packets with 5 repairs, 12 with 2.
        SendCase{"frame_of_60", 10, {60}, 300, {47, 48, 59}, {}, {}, 3},
        SendCase{"share_0", 0, {20, 20}, 300, {5, 25}, {}, {}, 0},
        SendCase{"share_10", 10, {20, 20}, 300, {5, 25}, {}, {}, 2},
        SendCase{"share_100_whole_frame", 100, {3, 5}, 300, run(3, 5), {}, {}, 5},
        SendCase{"share_100_burst_in_60", 100, {60}, 65500, run(30, 25), {}, {}, 25},
        SendCase{"seeded_loss_share_10", 10, mixed_frames(300), 65000, {}, {}, kRandomLoss, -1},
        SendCase{"seeded_loss_share_100", 100, mixed_frames(300), 65000, {}, {}, kRandomLoss, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qs::fec::flexfec
