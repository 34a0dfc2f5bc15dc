/*
 * Checks the FlexFEC wire format and the decoder without a send stage around them. Tests serialize
 * media packets, let build_repair XOR a chosen subset into a repair, and either compare its bytes
 * and mask with fixed values or feed it to a Decoder. The loss tests push the surviving packets
 * first and then the repairs, so packets are rebuilt as repairs arrive. The randomized test runs a
 * small model beside the decoder and requires the same rebuilt packets, the same order and the
 * same number of stored repairs after each step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "transport/fec/flexfec.h"
#include "transport/fec/flexfec_decoder.h"

namespace qs::fec::flexfec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The payload depends on both seq and position, so packets mixed up or shifted during recovery do
// not compare equal. The result is 12 header bytes plus the payload.
Bytes media(std::uint16_t seq, std::size_t payload, bool marker = false, std::uint32_t ts = 9000) {
  rtp::Packet p;
  p.header.marker = marker;
  p.header.payload_type = 102;
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  p.header.ssrc = 0x11223344;
  for (std::size_t i = 0; i < payload; ++i) p.payload.push_back(std::uint8_t(seq * 7 + i));
  return *p.serialize();
}

// The first SSRC is the repair stream's own and the second is the protected stream's. Only base
// varies, and it must be the sequence number of the group's first packet.
RepairFields fields(std::uint16_t base) { return {53, 500, 9000, 0x55667788, 0x11223344, base}; }

TEST(FlexFec, OnePacketRepairBytes) {
  const Bytes pkt = media(1000, 5, true);
  std::vector<std::span<const std::uint8_t>> group{pkt};
  rtp::Packet repair;
  build_repair(group, 1, 0, fields(1000), repair);
  EXPECT_EQ(repair.header.payload_type, 53);
  EXPECT_EQ(repair.header.sequence_number, 500);
  EXPECT_EQ(repair.header.timestamp, 9000u);
  EXPECT_EQ(repair.header.ssrc, 0x55667788u);
  EXPECT_FALSE(repair.header.marker);
  EXPECT_FALSE(repair.header.has_extension);
  // The media packet starts with 0x80 for RTP version 2, but the repair starts with 0x00 because
  // those two top bits are the R and F flags here. Then come marker and payload type, the length
  // 5, the timestamp 9000 = 0x2328, one SSRC with three reserved bytes, the protected SSRC, the
  // base 1000 = 0x03E8, and the mask for offset 0.
  Bytes expected = {0x00, 0x80 | 102, 0x00, 0x05, 0x00, 0x00, 0x23, 0x28, 0x01, 0, 0, 0,
                    0x11, 0x22,       0x33, 0x44, 0x03, 0xE8, 0xC0, 0x00};
  expected.insert(expected.end(), pkt.begin() + 12, pkt.end());
  EXPECT_EQ(repair.payload, expected);
}

struct MaskCase {
  const char* name;
  std::size_t packets, count, index;
  Bytes mask;
};

class Masks : public ::testing::TestWithParam<MaskCase> {};

// Starting at 65530, groups of more than six packets pass sequence number 65535, so mask offsets
// have to be counted modulo 65536.
TEST_P(Masks, MaskBytes) {
  const auto& c = GetParam();
  std::vector<Bytes> pkts;
  for (std::size_t i = 0; i < c.packets; ++i) pkts.push_back(media(std::uint16_t(65530 + i), 10 + i));
  std::vector<std::span<const std::uint8_t>> group(pkts.begin(), pkts.end());
  rtp::Packet repair;
  build_repair(group, c.count, c.index, fields(65530), repair);
  // Must stop the test on failure, since the next line would otherwise read past the end of the
  // payload.
  ASSERT_GE(repair.payload.size(), 18 + c.mask.size());
  EXPECT_EQ(Bytes(repair.payload.begin() + 18, repair.payload.begin() + 18 + long(c.mask.size())), c.mask);
  auto h = RepairHeader::parse(repair.payload);
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(h->mask_bytes, c.mask.size());
  // Reads the mask back through the parser, so the written bits and the parsed offsets are checked
  // against the same rule.
  for (std::size_t o = 0; o < c.packets; ++o) EXPECT_EQ(h->mask.test(o), o % c.count == c.index) << o;
  // The payload is as long as the longest protected packet's payload.
  std::size_t longest = 0;
  // Subtracts the 12-byte RTP header, which is not part of the XORed payload. Shorter packets
  // count as padded with zeros.
  for (std::size_t o = c.index; o < c.packets; o += c.count) longest = std::max(longest, pkts[o].size() - 12);
  EXPECT_EQ(repair.payload.size(), 18 + c.mask.size() + longest);
}

// The first bit of each mask part (2, then 4, then 8 bytes) tells whether the mask ends there; the
// other bits are offsets in rising order, 15, 31 and 63 of them. For twelve_even the bits are 1
// for the end, then 1010101 for offsets 0 to 6, which gives 0xD5. In forty_by_four the first part
// starts with 0 and the second with 1, so 0xC4 is the end bit followed by offset 15 and offset 19.
INSTANTIATE_TEST_SUITE_P(
    Groups, Masks,
    ::testing::Values(
        // 12 packets at share 10: 2 repairs of offsets 0, 2, ..., 10 and 1, 3, ..., 11.
        MaskCase{"twelve_even", 12, 2, 0, {0xD5, 0x50}}, MaskCase{"twelve_odd", 12, 2, 1, {0xAA, 0xA8}},
        MaskCase{"one_per_packet", 3, 3, 2, {0x90, 0x00}},
        MaskCase{"forty_by_four", 40, 4, 3, {0x08, 0x88, 0xC4, 0x44, 0x44, 0x40}},
        MaskCase{"fortyeight_by_two_even", 48, 2, 0,
                 {0x55, 0x55, 0x2A, 0xAA, 0xAA, 0xAA, 0xC0, 0, 0, 0, 0, 0, 0, 0}},
        MaskCase{"fortyeight_by_two_odd", 48, 2, 1,
                 {0x2A, 0xAA, 0x55, 0x55, 0x55, 0x55, 0xA0, 0, 0, 0, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlexFec, ParseRefusesMalformedRepairs) {
  const Bytes pkt = media(1, 20, true);
  std::vector<std::span<const std::uint8_t>> group{pkt};
  rtp::Packet repair;
  build_repair(group, 1, 0, fields(1), repair);
  const Bytes good = repair.payload;
  // The unchanged repair must parse, so that a refusal below can be put down to the one byte that
  // bad() changes in a fresh copy.
  EXPECT_TRUE(RepairHeader::parse(good));
  auto bad = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return RepairHeader::parse(b);
  };
  EXPECT_FALSE(bad(0, 0x80));  // R
  EXPECT_FALSE(bad(0, 0x40));  // F
  EXPECT_FALSE(bad(8, 2));     // two SSRCs
  EXPECT_TRUE(bad(10, 1));     // reserved bits are not read
  EXPECT_FALSE(bad(18, 0x00)); // no k bit and no mask bits: runs past the end
  EXPECT_FALSE(bad(18, 0x80)); // protects nothing
  // The shortest header is 18 bytes plus a 2-byte mask, so 19 bytes cut the mask short.
  EXPECT_FALSE(RepairHeader::parse(std::span<const std::uint8_t>(good.data(), 19)));
}

// A group, its repairs and a loss pattern: the receiver rebuilds what the
// XOR repairs can.
struct LossCase {
  const char* name;
  std::size_t packets, repairs;
  std::vector<std::size_t> lost;
  std::size_t rebuilt;
};

class ReceiverLoss : public ::testing::TestWithParam<LossCase> {};

// Survivors go in before any repair, so each repair finds its final set of missing packets at
// once. Repairs are built from the full group, lost packets included, as a sender would do.
TEST_P(ReceiverLoss, Rebuilds) {
  const auto& c = GetParam();
  std::vector<Bytes> pkts;
  // Each packet is 13 bytes longer than the one before, so a rebuilt packet must be cut to its own
  // length and not left at the longest of its repair.
  for (std::size_t i = 0; i < c.packets; ++i)
    pkts.push_back(media(std::uint16_t(65500 + i), 50 + i * 13 % 900, i + 1 == c.packets, 1234567));
  std::vector<std::span<const std::uint8_t>> group(pkts.begin(), pkts.end());
  Decoder rx;
  std::vector<Bytes> got;
  for (std::size_t i = 0; i < c.packets; ++i)
    if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end()) rx.push_media(pkts[i]);
  for (std::size_t j = 0; j < c.repairs; ++j) {
    rtp::Packet repair;
    build_repair(group, c.repairs, j, fields(65500), repair);
    auto r = rx.push_repair(repair.payload, Instant{});
    ASSERT_TRUE(r);
    for (auto& p : *r) got.push_back(std::move(p));
  }
  EXPECT_EQ(got.size(), c.rebuilt);
  for (const auto& p : got) {
    auto parsed = rtp::Packet::parse(p);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    // The cast makes the distance wrap: sequence number 4 minus 65500 becomes 40, the packet's
    // index in the group.
    const std::size_t offset = std::uint16_t(parsed->header.sequence_number - 65500);
    ASSERT_LT(offset, c.packets);
    EXPECT_EQ(p, pkts[offset]) << "offset " << offset;
  }
}

// Repair j covers the offsets with remainder j, so the outcome follows from the remainders. With 2
// repairs, offsets 4 and 7 fall to different ones and both return, while 2 and 4 share one and
// neither does. With 4 repairs, a burst from 20 to 24 puts 20 and 24 on the same repair, which
// leaves 3 of 5. In the wrap case offset 35 is sequence 65535 and offset 36 is 0.
INSTANTIATE_TEST_SUITE_P(
    Patterns, ReceiverLoss,
    ::testing::Values(LossCase{"single_packet", 1, 1, {0}, 1}, LossCase{"nothing_lost", 10, 2, {}, 0},
                      LossCase{"one_per_repair", 12, 2, {4, 7}, 2},
                      LossCase{"two_in_one_repair", 12, 2, {2, 4}, 0},
                      LossCase{"burst_of_r", 48, 4, {20, 21, 22, 23}, 4},
                      LossCase{"burst_longer_than_r", 48, 4, {20, 21, 22, 23, 24}, 3},
                      LossCase{"across_sequence_wrap", 48, 8, {35, 36, 37, 38, 39, 40, 41, 42}, 8},
                      LossCase{"every_packet_protected_alone", 5, 5, {0, 1, 2, 3, 4}, 5},
                      LossCase{"marker_packet_lost", 30, 3, {29}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Packets are keyed by stream and sequence number: a repair for another
// stream rebuilds that stream's packet, never this one's.
TEST(FlexFec, RepairsOfAnotherStreamRebuildThatStream) {
  const Bytes pkt = media(1, 20, true);
  std::vector<std::span<const std::uint8_t>> group{pkt};
  rtp::Packet repair;
  RepairFields f = fields(1);
  // Only the SSRC field changes; the XORed bytes still come from pkt. The decoder holds sequence 1
  // of the first stream, and that must not count as sequence 1 of stream 99.
  f.protected_ssrc = 99;
  build_repair(group, 1, 0, f, repair);
  Decoder rx;
  rx.push_media(pkt);
  auto r = rx.push_repair(repair.payload, Instant{});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  // Bytes 8 to 11 of an RTP packet are its SSRC, which the decoder has to take from the repair's
  // protected SSRC.
  EXPECT_EQ(big_endian::get32((*r)[0], 8), 99u);
  // The decoder already counts its rebuilt packet as received, so pushing it again yields nothing.
  EXPECT_FALSE(rx.push_media((*r)[0]).size());
}


// The repair pass against a plain model of it: full scans from the oldest
// repair, again after any scan that rebuilt something. Random repairs over
// random runs of packets, random losses, repairs arriving in random order,
// then the lost packets arriving late in random order: the decoder rebuilds
// the same packets in the same order, byte for byte, and keeps the same
// repairs.
struct ModelRepair {
  std::vector<std::uint16_t> protects;
};

// Updates both arguments in place: repairs keeps only those still missing two or more packets, and
// have gains what was rebuilt. With packet 1 known and repairs {2,3}, {1,2} in that order, the
// first scan keeps {2,3} and rebuilds 2, and the second rebuilds 3, so the result is 2, 3.
std::vector<std::uint16_t> model_pass(std::vector<ModelRepair>& repairs, std::set<std::uint16_t>& have) {
  std::vector<std::uint16_t> rebuilt;
  for (;;) {
    std::size_t count = 0;
    std::vector<ModelRepair> kept;
    for (auto& r : repairs) {
      std::vector<std::uint16_t> missing;
      for (auto s : r.protects)
        if (!have.count(s)) missing.push_back(s);
      if (missing.size() >= 2) {
        kept.push_back(r);
      } else if (missing.size() == 1) {
        // Inserted at once, so later repairs in the same scan already see this packet. This
        // decides the order of the result.
        have.insert(missing[0]);
        rebuilt.push_back(missing[0]);
        ++count;
      }
    }
    repairs = std::move(kept);
    // A scan that rebuilt nothing would repeat itself unchanged. Each further scan follows one
    // that used up a repair, so the loop ends.
    if (count == 0 || repairs.empty()) return rebuilt;
  }
}

TEST(FlexFec, RepairPassMatchesRepeatedFullScans) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    // Between 20 and 79 packets with sequence numbers from 0, so a sequence number is also the
    // index into pkts.
    const std::size_t n = 20 + rng() % 60;
    std::vector<Bytes> pkts;
    for (std::size_t i = 0; i < n; ++i) pkts.push_back(media(std::uint16_t(i), 10 + rng() % 40));
    std::set<std::uint16_t> have;
    // The hash secret changes with the seed, so a result that depended on hash order would part
    // from the model.
    Decoder rx(PacketKeyHash::Secret{seed, seed * 3});
    for (std::size_t i = 0; i < n; ++i)
      if (rng() % 3 != 0) {
        rx.push_media(pkts[i]);
        have.insert(std::uint16_t(i));
      }
    std::vector<ModelRepair> model;
    const std::size_t repairs = 5 + rng() % 60;
    for (std::size_t k = 0; k < repairs; ++k) {
      const std::size_t len = 1 + rng() % 6;
      // There are n - len + 1 possible starts, which keeps the run inside pkts.
      const std::size_t first = rng() % (n - len + 1);
      std::vector<std::span<const std::uint8_t>> group;
      ModelRepair m;
      for (std::size_t i = first; i < first + len; ++i) {
        group.emplace_back(pkts[i]);
        m.protects.push_back(std::uint16_t(i));
      }
      rtp::Packet repair;
      build_repair(group, 1, 0, fields(std::uint16_t(first)), repair);
      auto got = rx.push_repair(repair.payload, Instant{});
      ASSERT_TRUE(got);
      model.push_back(m);
      // Run after each repair, as the decoder does, so that have also tracks the decoder's rebuilt
      // packets for the following steps.
      const auto expected = model_pass(model, have);
      // The sizes must match before the loop below indexes got by the positions of expected.
      ASSERT_EQ(got->size(), expected.size()) << "seed " << seed << " repair " << k;
      for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*got)[i], pkts[expected[i]]) << "seed " << seed;
      ASSERT_EQ(rx.stored_repairs(), model.size()) << "seed " << seed;
    }
    // Then the lost packets arrive late, in random order: each one that was
    // not rebuilt is followed by a pass.
    std::vector<std::uint16_t> late;
    for (std::size_t i = 0; i < n; ++i)
      if (!have.contains(std::uint16_t(i))) late.push_back(std::uint16_t(i));
    std::shuffle(late.begin(), late.end(), rng);
    for (const std::uint16_t s : late) {
      // The list was drawn up before any late arrival, so a packet in it may have been rebuilt
      // since. The decoder must then treat it as a duplicate and return nothing.
      const bool known = have.contains(s);
      const auto got = rx.push_media(pkts[s]);
      if (known) {
        EXPECT_TRUE(got.empty()) << "seed " << seed;
        continue;
      }
      // The arrival has to be known to the model before its pass, since it may reduce a stored
      // repair to one missing packet.
      have.insert(s);
      const auto expected = model_pass(model, have);
      ASSERT_EQ(got.size(), expected.size()) << "seed " << seed << " late " << s;
      for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], pkts[expected[i]]) << "seed " << seed;
      ASSERT_EQ(rx.stored_repairs(), model.size()) << "seed " << seed;
    }
  }
}

// A chain where each repair can only be used after the one stored after it
// (every scan rebuilds one packet) rebuilds the whole chain in order.
TEST(FlexFec, ChainStoredNewestFirstRebuildsEveryLink) {
  // Only packet 0 is received. Repairs 199 down to 1 each miss two packets and are stored; repair
  // 0 comes last and rebuilds packet 1, which frees repair 1, and so on up to packet 200. One push
  // therefore returns the 200 packets, and the decoder must be able to hold 199 waiting repairs.
  constexpr std::size_t kLinks = 200;
  std::vector<Bytes> pkts;
  for (std::size_t i = 0; i <= kLinks; ++i) pkts.push_back(media(std::uint16_t(i), 16));
  Decoder rx;
  rx.push_media(pkts[0]);
  std::vector<Bytes> got;
  for (std::size_t k = kLinks; k-- > 0;) {  // repair k protects packets k and k+1
    std::vector<std::span<const std::uint8_t>> group{pkts[k], pkts[k + 1]};
    rtp::Packet repair;
    build_repair(group, 1, 0, fields(std::uint16_t(k)), repair);
    auto r = rx.push_repair(repair.payload, Instant{});
    ASSERT_TRUE(r);
    for (auto& p : *r) got.push_back(std::move(p));
  }
  ASSERT_EQ(got.size(), kLinks);
  for (std::size_t i = 0; i < kLinks; ++i) EXPECT_EQ(got[i], pkts[i + 1]);
  // Each repair is spent on one packet, so none may stay behind.
  EXPECT_EQ(rx.stored_repairs(), 0u);
}

}  // namespace
}  // namespace qs::fec::flexfec
