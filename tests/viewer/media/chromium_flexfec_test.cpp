// Headless Chromium as a FlexFEC-03 sender. Started with the field trials
// WebRTC-FlexFEC-03 and WebRTC-FlexFEC-03-Advertised, it answers our offer
// (receive-only H.264 video with flexfec-03 and no NACK, so that FEC is its
// only protection) and sends the pictures of an animated canvas. In our
// receive chain a seeded loss shim drops media packets in front of the
// FlexFEC receiver; the receiver rebuilds what the repairs cover (byte for
// byte what Chromium sent, but for the transport-wide sequence number it
// writes after computing the repairs), the
// receiver reports tell Chromium the loss that is left, and the assembler's
// frames decode with libavcodec. Skips, saying so, when Chromium is not
// installed or does not send flexfec-03.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/encode/decode.h"
#include "tests/support/chromium.h"
#include "tests/transport/peer/peers.h"
#include "tools/impair/impairment.h"
#include "transport/fec/flexfec_receiver.h"
#include "transport/rtp/stages.h"
#include "viewer/media/assembler.h"

namespace qs::viewer {
namespace {

using namespace std::chrono_literals;
using fec::flexfec::kRepairPayloadType;

constexpr std::uint8_t kH264 = 102;

// What the shim saw, and how the packets it dropped came back.
struct ShimCounts {
  std::atomic<std::uint64_t> media{0}, dropped{0}, repairs{0};
  std::atomic<std::uint64_t> rebuilt_same{0}, rebuilt_different{0};
  std::mutex mu;
  std::map<std::uint16_t, rtp::Packet> dropped_bytes;  // by sequence number
  std::uint8_t transport_number_id = 0;                 // set before the connection starts
};

// A packet's bytes with its transport-wide sequence number zeroed: Chromium
// writes that number when the packet leaves, after it computed the repairs
// over the packet, so a rebuilt packet carries the number's earlier value.
std::vector<std::uint8_t> comparable(rtp::Packet p, std::uint8_t transport_number_id) {
  if (const auto e = p.header.extension(transport_number_id)) {
    const std::vector<std::uint8_t> zeros(e->size(), 0);
    (void)p.header.set_extension(transport_number_id, zeros);
  }
  return p.serialize().value_or(std::vector<std::uint8_t>{});
}

// The outermost stage: drops video media packets as a seeded loss model
// decides, counts the repair packets and passes everything else on.
class LossShim final : public rtp::Interceptor {
 public:
  LossShim(std::shared_ptr<ShimCounts> counts, impair::Impairment loss)
      : counts_(std::move(counts)), model_(loss, 37) {}
  std::string_view name() const override { return "loss shim"; }
  error::Result<void> handle_read(rtp::Message m) override {
    if (const rtp::Packet* p = m.rtp()) {
      if (p->header.payload_type == kRepairPayloadType) {
        ++counts_->repairs;
      } else if (p->header.payload_type == kH264) {
        ++counts_->media;
        if (!model_.admit(m.now, p->payload.size())) {
          ++counts_->dropped;
          std::lock_guard l(counts_->mu);
          counts_->dropped_bytes.insert_or_assign(p->header.sequence_number, *p);
          return {};
        }
      }
    }
    return Interceptor::handle_read(std::move(m));
  }

 private:
  std::shared_ptr<ShimCounts> counts_;
  impair::ImpairmentModel model_;
};

// The stage behind the FlexFEC receiver: a packet the shim dropped that
// reaches it was rebuilt; it is compared with what Chromium sent.
class RebuiltCheck final : public rtp::Interceptor {
 public:
  explicit RebuiltCheck(std::shared_ptr<ShimCounts> counts) : counts_(std::move(counts)) {}
  std::string_view name() const override { return "rebuilt check"; }
  error::Result<void> handle_read(rtp::Message m) override {
    if (const rtp::Packet* p = m.rtp(); p && p->header.payload_type == kH264) {
      std::lock_guard l(counts_->mu);
      const auto it = counts_->dropped_bytes.find(p->header.sequence_number);
      if (it != counts_->dropped_bytes.end()) {
        const std::uint8_t id = counts_->transport_number_id;
        ++(comparable(*p, id) == comparable(it->second, id) ? counts_->rebuilt_same : counts_->rebuilt_different);
        counts_->dropped_bytes.erase(it);
      }
    }
    return Interceptor::handle_read(std::move(m));
  }

 private:
  std::shared_ptr<ShimCounts> counts_;
};

// H.264 and flexfec-03 on video, transport-wide feedback; no NACK.
peer::MediaEngine media() {
  peer::MediaEngine m;
  (void)m.register_codec({"video/H264", kH264, 90000, 0, peer::testing::kH264Fmtp, {}}, peer::MediaKind::Video);
  (void)m.register_codec({"video/flexfec-03", kRepairPayloadType, 90000, 0, "repair-window=10000000", {}},
                         peer::MediaKind::Video);
  (void)m.register_feedback({"transport-cc", ""}, peer::MediaKind::Video);
  (void)m.register_header_extension(std::string(rtp::uri::kTransportCc), peer::MediaKind::Video);
  return m;
}

// The viewer's receive chain behind the shim.
rtp::Registry chain(std::shared_ptr<ShimCounts> counts, impair::Impairment loss,
                    std::shared_ptr<std::atomic<std::uint64_t>> repaired) {
  rtp::Registry r;
  r.add([=] { return std::unique_ptr<rtp::Interceptor>(std::make_unique<LossShim>(counts, loss)); });
  r.add([=] {
    return std::unique_ptr<rtp::Interceptor>(std::make_unique<fec::flexfec::FlexFecReceiver>(nullptr, repaired));
  });
  r.add([=] { return std::unique_ptr<rtp::Interceptor>(std::make_unique<RebuiltCheck>(counts)); });
  r.add([] { return std::unique_ptr<rtp::Interceptor>(std::make_unique<rtp::TwccFeedbackStage>()); });
  r.add([] { return std::unique_ptr<rtp::Interceptor>(std::make_unique<rtp::SenderReportStage>()); });
  r.add([] { return std::unique_ptr<rtp::Interceptor>(std::make_unique<rtp::ReceiverReportStage>()); });
  return r;
}

// The video packets that came out of the chain, assembled and decoded.
class Decoding {
 public:
  void packet(const rtp::Packet& p) {
    if (p.header.payload_type != kH264) return;
    std::lock_guard l(mu_);
    packets_.push_back(p);
  }
  void pump() {
    std::vector<rtp::Packet> packets;
    {
      std::lock_guard l(mu_);
      packets.swap(packets_);
    }
    const Instant now = std::chrono::steady_clock::now();
    std::vector<Frame> frames;
    for (const auto& p : packets)
      for (auto& f : assembler_.push(p.header.sequence_number, p.header.timestamp, p.header.marker,
                                     SharedBytes::copy_of(p.payload), Codec::H264, now))
        frames.push_back(std::move(f));
    for (auto& f : assembler_.release(now)) frames.push_back(std::move(f));
    for (const auto& f : frames) {
      std::vector<std::uint8_t> au;
      for (const auto& nal : f.nals) {
        au.insert(au.end(), {0, 0, 0, 1});
        au.insert(au.end(), nal.data(), nal.data() + nal.size());
      }
      if (decoder_.decode_only(au)) ++decoded;
    }
  }

  std::size_t decoded = 0;

 private:
  std::mutex mu_;
  std::vector<rtp::Packet> packets_;
  Assembler assembler_;
  test::Decoder decoder_{false, false};
};

bool loopback_candidate(const std::string& line) { return line.find(" 127.0.0.1 ") != std::string::npos; }

TEST(ChromiumFlexFec, RepairsFromChromiumRebuildPacketsAndFramesDecode) {
  if (!std::filesystem::exists(test::kChromium))
    GTEST_SKIP() << "chromium is not installed (the test-only section of scripts/packages.txt)";
  Runtime rt{2};
  auto counts = std::make_shared<ShimCounts>();
  auto repaired = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto decoding = std::make_shared<Decoding>();
  peer::testing::Peer ours(rt, media(), chain(counts, {.loss = 0.05}, repaired), peer::testing::loopback_config());
  ASSERT_TRUE(ours.pc);
  ours.packet_sink = [decoding](const rtp::Packet& p) { decoding->packet(p); };
  ASSERT_TRUE(rt.block_on(ours.pc->add_transceiver(peer::MediaKind::Video, false, true)));
  auto offer = rt.block_on(ours.pc->create_offer());
  ASSERT_TRUE(offer);
  ASSERT_TRUE(rt.block_on(ours.pc->set_local_description(*offer)));
  {
    const std::string uri = " " + std::string(rtp::uri::kTransportCc);
    const auto at = offer->sdp.find(uri);
    ASSERT_NE(at, std::string::npos) << offer->sdp;
    const auto line = offer->sdp.rfind("a=extmap:", at);
    counts->transport_number_id = std::uint8_t(std::stoi(offer->sdp.substr(line + 9, at - line - 9)));
  }

  test::SignalServer server;
  ASSERT_NE(server.port(), 0);
  test::Chromium chromium(server.port(), "send",
                          {"--force-fieldtrials=WebRTC-FlexFEC-03/Enabled/WebRTC-FlexFEC-03-Advertised/Enabled/"});
  ASSERT_TRUE(chromium.running());
  server.to_browser("offer", offer->sdp);
  auto answer = server.wait_for("answer", 30s);
  ASSERT_TRUE(answer) << "no answer from Chromium; its log:\n" << chromium.log() << "\nerrors: "
                      << ::testing::PrintToString(server.take("error"));
  if (answer->find("flexfec-03") == std::string::npos)
    GTEST_SKIP() << "this Chromium answers without flexfec-03:\n" << *answer;
  if (answer->find("H264") == std::string::npos) GTEST_SKIP() << "this Chromium sends no H.264:\n" << *answer;
  auto applied = rt.block_on(ours.pc->set_remote_description({peer::SdpType::Answer, *answer}));
  ASSERT_TRUE(applied) << applied.error().to_string() << "\n" << *answer;

  // Candidates both ways while the pictures come in.
  std::size_t sent = 0;
  auto step = [&] {
    for (const auto& c : server.take("candidate")) {
      if (!loopback_candidate(c)) continue;
      (void)rt.block_on(ours.pc->add_ice_candidate({c, "0", 0, std::nullopt}));
    }
    std::vector<peer::IceCandidateInit> mine;
    {
      std::lock_guard l(ours.mu);
      mine = ours.candidates;
    }
    for (; sent < mine.size(); ++sent) server.to_browser("candidate", mine[sent].candidate);
    decoding->pump();
  };
  auto until = [&](auto done, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      step();
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(until([&] { return decoding->decoded > 0; }, 30s))
      << "no picture decoded; " << counts->media << " media packets; Chromium's log:\n"
      << chromium.log() << "\nerrors: " << ::testing::PrintToString(server.take("error"));
  if (!until([&] { return counts->repairs > 0; }, 20s))
    GTEST_SKIP() << "Chromium sent no flexfec-03 repair packet in 20 s (" << counts->media << " media packets, "
                 << counts->dropped << " dropped)";
  const std::size_t decoded_before = decoding->decoded;
  EXPECT_TRUE(until([&] { return repaired->load() > 0 && decoding->decoded >= decoded_before + 60; }, 30s))
      << repaired->load() << " rebuilt, " << decoding->decoded << " decoded";
  // Every rebuilt packet is one the shim dropped, byte for byte but for the
  // transport-wide sequence number.
  EXPECT_EQ(counts->rebuilt_same.load(), repaired->load());
  EXPECT_EQ(counts->rebuilt_different.load(), 0u);
  std::cout << "[ chromium flexfec ] " << counts->media << " media packets, " << counts->dropped << " dropped, "
            << counts->repairs << " repair packets, " << repaired->load() << " rebuilt, " << decoding->decoded
            << " frames decoded\n";
}

}  // namespace
}  // namespace qs::viewer
