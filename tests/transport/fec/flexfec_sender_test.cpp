/*
 * Drives the FlexFEC send stage from outside: messages enter through handle_write and are pulled
 * out with poll_write. A fixture owns the stage and the shared value that sets how many repairs a
 * group of video packets gets, and its helpers write a run of packets and drain the result. The
 * first tests check when repairs appear, how they are numbered and placed, and which packets they
 * protect. The last suite passes the output over a simulated lossy wire into the decoder and
 * compares rebuilt packets with the sent bytes. Repairs appear only once the video stream is bound
 * with FEC parameters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "transport/fec/flexfec_sender.h"
#include "transport/fec/flexfec.h"
#include "transport/fec/flexfec_decoder.h"

namespace qs::fec {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kVideo = 0xAABBCCDD, kRepair = 0x01020304, kAudio = 77;

// The message time is derived from seq, so a test can tell which packet a repair took its time
// from.
rtp::Message video(std::uint16_t seq, bool marker, std::size_t payload = 100, std::uint32_t ts = 3000) {
  rtp::Packet p;
  p.header.marker = marker;
  p.header.payload_type = 102;
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  p.header.ssrc = kVideo;
  p.payload.assign(payload, std::uint8_t(seq));
  return rtp::Message{Instant{} + std::chrono::milliseconds(seq), {}, std::move(p)};
}

rtp::StreamInfo with_fec() {
  rtp::StreamInfo info;
  info.ssrc = kVideo;
  info.payload_type = 102;
  info.ssrc_fec = kRepair;
  info.payload_type_fec = 53;
  return info;
}

class FlexFecStage : public ::testing::Test {
 protected:
  // The callback supplies the first repair sequence number. Starting at 0xFFFE makes the third
  // repair wrap to 0, so groups with more than two repairs cross the 16-bit boundary.
  FlexFecStage() : stage(kVideo, share, [] { return std::uint16_t(0xFFFE); }) {}

  // Writes packets seq .. seq + n - 1 (marker on the last) and returns what
  // leaves the stage.
  std::vector<rtp::Message> frame(std::uint16_t seq, std::size_t n, bool marker_last = true) {
    // Payloads grow by one byte per packet, so a repair has to recover lengths as well as
    // contents. EXPECT is used because a failing ASSERT returns without a value, which a function
    // with a result cannot do.
    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(stage.handle_write(video(std::uint16_t(seq + i), marker_last && i + 1 == n, 100 + i)));
    return drain();
  }
  std::vector<rtp::Message> drain() {
    std::vector<rtp::Message> out;
    while (auto m = stage.poll_write()) out.push_back(std::move(*m));
    return out;
  }
  // The returned pointers refer into out, so that vector must outlive them and must not be changed
  // while they are in use.
  static std::vector<const rtp::Packet*> repairs(const std::vector<rtp::Message>& out) {
    std::vector<const rtp::Packet*> r;
    for (const auto& m : out)
      if (m.rtp() && m.rtp()->header.ssrc == kRepair) r.push_back(m.rtp());
    return r;
  }

  // Must stay declared before stage: members are initialized in declaration order, and the
  // constructor hands share to the stage.
  std::shared_ptr<std::atomic<std::uint8_t>> share = std::make_shared<std::atomic<std::uint8_t>>(0);
  FlexFecSender stage;
};

// At share 100 three packets earn three repairs, so 6 messages mean FEC is on and 3 mean it is
// off. Binding a stream without a repair SSRC leaves it off, and unbinding turns it off again.
TEST_F(FlexFecStage, OffUntilTheVideoStreamIsBoundWithFec) {
  share->store(100);
  EXPECT_EQ(frame(1, 3).size(), 3u);
  rtp::StreamInfo plain = with_fec();
  plain.ssrc_fec.reset();
  stage.bind_local_stream(plain);
  EXPECT_EQ(frame(4, 3).size(), 3u);
  EXPECT_FALSE(stage.stats().enabled);
  stage.bind_local_stream(with_fec());
  EXPECT_EQ(frame(7, 3).size(), 6u);
  stage.unbind_local_stream(with_fec());
  EXPECT_EQ(frame(10, 3).size(), 3u);
}

// Even at share 1 a lone packet gets a whole repair, because the count is rounded up. The repair
// takes its timestamp and message time from the media packet but never its marker.
TEST_F(FlexFecStage, OnePacketFrameGetsOneRepair) {
  stage.bind_local_stream(with_fec());
  share->store(1);
  auto out = frame(500, 1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].rtp()->header.ssrc, kVideo);
  const rtp::Packet& r = *out[1].rtp();
  EXPECT_EQ(r.header.ssrc, kRepair);
  EXPECT_EQ(r.header.payload_type, 53);
  EXPECT_EQ(r.header.sequence_number, 0xFFFE);
  EXPECT_EQ(r.header.timestamp, 3000u);
  EXPECT_FALSE(r.header.marker);
  EXPECT_EQ(out[1].now, out[0].now);
  // 0xC0 sets the top bit, which ends the mask after two bytes, and the next bit, which stands for
  // offset 0.
  EXPECT_EQ(r.payload[18], 0xC0);
  EXPECT_EQ(r.payload[19], 0x00);
  const Bytes media = *out[0].rtp()->serialize();
  // With one protected packet the XOR is that packet itself, so after 18 header bytes and 2 mask
  // bytes the payload equals the media bytes behind the 12-byte RTP header.
  EXPECT_EQ(Bytes(r.payload.begin() + 20, r.payload.end()), Bytes(media.begin() + 12, media.end()));
  EXPECT_EQ(r.payload[16] << 8 | r.payload[17], 500);
}

struct ShareCase {
  const char* name;
  // Percentage of repairs per media packet.
  std::uint8_t share;
  std::size_t packets;
  std::size_t repairs;
  std::size_t mask_bytes;  // of the first repair
};

class Shares : public FlexFecStage, public ::testing::WithParamInterface<ShareCase> {};

// Each case is a single frame of at most 48 packets, so exactly one group closes.
TEST_P(Shares, RepairCountAndMask) {
  const auto& c = GetParam();
  stage.bind_local_stream(with_fec());
  share->store(c.share);
  auto out = frame(1000, c.packets);
  auto r = repairs(out);
  ASSERT_EQ(r.size(), c.repairs);
  EXPECT_EQ(out.size(), c.packets + c.repairs);
  // Repairs follow the packet that closed the group, in order.
  for (std::size_t j = 0; j < r.size(); ++j) {
    // Compares addresses, which proves that r[j] is the very message at this position and not just
    // an equal one.
    EXPECT_EQ(out[c.packets + j].rtp(), r[j]);
    EXPECT_EQ(r[j]->header.sequence_number, std::uint16_t(0xFFFE + j));
    auto h = fec::flexfec::RepairHeader::parse(r[j]->payload);
    ASSERT_TRUE(h);
    // Repairs are interleaved: repair j protects the offsets that leave remainder j. With 12
    // packets and 2 repairs, repair 1 covers 1, 3, ..., 11.
    for (std::size_t o = 0; o < c.packets; ++o) EXPECT_EQ(h->mask.test(o), o % c.repairs == j) << j << " " << o;
  }
  if (!r.empty()) {
    EXPECT_EQ(fec::flexfec::RepairHeader::parse(r[0]->payload)->mask_bytes, c.mask_bytes);
  }
  // Holds at share 0 too: the marker closes the group although no repair comes out.
  EXPECT_EQ(stage.stats().groups_closed, 1u);
}

// The counts are packets × share / 100 rounded up, with at most one repair per packet: 48 × 5 /
// 100 = 2.4 gives 3, and share 255 still gives 5 for 5 packets. The mask length follows the
// highest protected offset: 2 bytes reach offset 14, 6 bytes reach 45, and 14 bytes go beyond. At
// share 5 the first repair ends at offset 45 and needs 6 bytes, while at share 4 it ends at 46 and
// needs 14.
INSTANTIATE_TEST_SUITE_P(Frames, Shares,
                         ::testing::Values(ShareCase{"share10_12packets", 10, 12, 2, 2},
                                           ShareCase{"share100_5packets", 100, 5, 5, 2},
                                           ShareCase{"share255_5packets", 255, 5, 5, 2},
                                           ShareCase{"share0", 0, 12, 0, 0},
                                           ShareCase{"share5_48packets_mixed_masks", 5, 48, 3, 6},
                                           ShareCase{"share4_48packets", 4, 48, 2, 14},
                                           ShareCase{"share10_40packets", 10, 40, 4, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// A group closes at 48 packets even without a marker, and the rest of the frame starts a new one
// with its own base, 2000 + 48 = 2048.
TEST_F(FlexFecStage, SixtyPacketFrameMakesTwoGroups) {
  stage.bind_local_stream(with_fec());
  share->store(10);
  auto out = frame(2000, 60);
  // 48 packets, 5 repairs, then 12 packets and 2 repairs.
  ASSERT_EQ(out.size(), 60u + 5 + 2);
  for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(out[48 + j].rtp()->header.ssrc, kRepair);
  auto first = fec::flexfec::RepairHeader::parse(out[48].rtp()->payload);
  auto second = fec::flexfec::RepairHeader::parse(out.back().rtp()->payload);
  EXPECT_EQ(first->sn_base, 2000);
  EXPECT_EQ(second->sn_base, 2048);
  EXPECT_EQ(stage.stats().groups_closed, 2u);
}

// The frame runs 65534, 65535, 0, 1. The step from 65535 to 0 must count as consecutive, or the
// group would be dropped as if it had a gap.
TEST_F(FlexFecStage, SequenceWrapIsContinuous) {
  stage.bind_local_stream(with_fec());
  share->store(50);
  auto out = frame(65534, 4);
  EXPECT_EQ(repairs(out).size(), 2u);
  EXPECT_EQ(stage.stats().groups_dropped, 0u);
}

// Sequence 20 does not follow 12, so the open group is abandoned without repairs and a new one
// starts at 20. The two repairs therefore belong to packets 20 and 21 alone.
TEST_F(FlexFecStage, GapDropsTheGroup) {
  stage.bind_local_stream(with_fec());
  share->store(100);
  frame(10, 3, false);  // no marker: the group stays open
  EXPECT_EQ(stage.stats().group_size, 3u);
  auto out = frame(20, 2);
  auto r = repairs(out);
  ASSERT_EQ(r.size(), 2u);
  for (auto* p : r) EXPECT_EQ(fec::flexfec::RepairHeader::parse(p->payload)->sn_base, 20);
  EXPECT_EQ(stage.stats().groups_dropped, 1u);
}

// Audio and RTCP are written first but leave last: nothing is polled until the three writes are
// done, and the stage then hands out the video and its repair ahead of the other traffic.
TEST_F(FlexFecStage, OtherStreamsAndRtcpPassBehindTheVideo) {
  stage.bind_local_stream(with_fec());
  share->store(100);
  rtp::Packet audio;
  audio.header.ssrc = kAudio;
  audio.header.sequence_number = 9;
  ASSERT_TRUE(stage.handle_write(rtp::Message{{}, {}, audio}));
  ASSERT_TRUE(stage.handle_write(rtp::Message{{}, {}, rtp::rtcp::Compound{}}));
  ASSERT_TRUE(stage.handle_write(video(1, true)));
  auto out = drain();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].rtp()->header.ssrc, kVideo);
  EXPECT_EQ(out[1].rtp()->header.ssrc, kRepair);
  EXPECT_EQ(out[2].rtp()->header.ssrc, kAudio);
  EXPECT_TRUE(out[3].rtcp());
}

// Frames through the stage, a loss pattern on the wire, and the receiver.
struct LossCase {
  const char* name;
  std::uint8_t share;
  std::vector<std::size_t> frames;  // packets per frame
  std::vector<std::size_t> lost;    // positions among all media packets sent
  std::size_t rebuilt;
};

class StageRecovery : public FlexFecStage, public ::testing::WithParamInterface<LossCase> {};

// Lost packets are recorded in sent but withheld from the decoder, so a rebuilt packet can be
// compared with its original. Only packets returned by push_repair are counted.
TEST_P(StageRecovery, ReceiverRebuildsLostPackets) {
  const auto& c = GetParam();
  stage.bind_local_stream(with_fec());
  share->store(c.share);
  fec::flexfec::Decoder rx;
  std::map<std::uint16_t, Bytes> sent;
  std::uint16_t seq = 65000;
  std::size_t media_index = 0, rebuilt = 0;
  for (std::size_t n : c.frames) {
    for (const auto& m : frame(seq, n)) {
      const rtp::Packet& p = *m.rtp();
      if (p.header.ssrc == kRepair) {
        auto r = rx.push_repair(p.payload, m.now);
        ASSERT_TRUE(r);
        for (const auto& b : *r) {
          // Bytes 2 and 3 of an RTP packet hold its sequence number. A rebuilt packet with a
          // number that was not sent makes at() throw.
          EXPECT_EQ(b, sent.at(std::uint16_t(b[2] << 8 | b[3])));
          ++rebuilt;
        }
        continue;
      }
      const Bytes bytes = *p.serialize();
      sent[p.header.sequence_number] = bytes;
      // media_index advances for lost packets too, and repairs skip this line, so the positions in
      // lost count media packets only.
      if (std::find(c.lost.begin(), c.lost.end(), media_index++) == c.lost.end()) rx.push_media(bytes);
    }
    seq = std::uint16_t(seq + n);
  }
  EXPECT_EQ(rebuilt, c.rebuilt);
}

// A repair rebuilds one missing packet at most. Thirty packets at share 10 have 3 repairs, so a
// burst at 10 to 12 hits each once, but adding 13 gives one repair both 10 and 13 and leaves 2
// rebuilt. In the 60-packet frame, positions 47 and 48 fall into different groups.
INSTANTIATE_TEST_SUITE_P(
    Losses, StageRecovery,
    ::testing::Values(LossCase{"random_2pct_share10", 10, {30, 30, 30, 30}, {7, 50, 101}, 3},
                      LossCase{"burst_of_three_share10", 10, {30}, {10, 11, 12}, 3},
                      LossCase{"burst_of_four_share10", 10, {30}, {10, 11, 12, 13}, 2},
                      LossCase{"whole_small_frame_share100", 100, {3, 3}, {3, 4, 5}, 3},
                      LossCase{"share0_nothing", 0, {20}, {5}, 0},
                      LossCase{"across_48_split", 20, {60}, {47, 48}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qs::fec
