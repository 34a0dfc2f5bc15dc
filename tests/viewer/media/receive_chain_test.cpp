// The viewer's video receive chain end to end with real streams: the host's
// encoders and the transport's packetizer behind the host's FlexFEC sender,
// losses on the way, then the FlexFEC receiver stage, the assembler, the
// decoder samples and the Linux decoders. Every lost packet is rebuilt and
// every picture shows the time stamp the host drew into it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>

#include "platform/fake/picture_sink.h"
#include "platform/linux/video_decoder.h"
#include "tests/viewer/media/host_stream.h"
#include "transport/fec/flexfec_receiver.h"
#include "transport/fec/flexfec_sender.h"
#include "transport/rtp/payload.h"
#include "viewer/media/assembler.h"
#include "viewer/media/frame_decode.h"
#include "viewer/media/stamp.h"
#include "viewer/media/video_decode.h"

namespace qs::viewer {
namespace {

using test::HostEncoder;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kW = 640, kH = 360, kTicks = 3000, kFirstTs = 0xFFFF0000u;
constexpr std::uint32_t kVideo = 0x5EED0001, kRepair = 0x5EED0002;
constexpr int kFrames = 12;

// The last stage of the chain: what reaches it goes into the assembler, and
// each access unit the assembler releases goes to the window path under the
// number of its picture.
class ToAssembler final : public rtp::Interceptor {
 public:
  explicit ToAssembler(Codec codec) : codec_(codec) {}
  std::string_view name() const override { return "assembler"; }
  error::Result<void> handle_read(rtp::Message m) override {
    const rtp::Packet* p = m.rtp();
    if (!p || p->header.ssrc != kVideo) return {};
    for (auto& frame : assembler.push(p->header.sequence_number, p->header.timestamp, p->header.marker,
                                      SharedBytes::copy_of(p->payload), codec_, m.now))
      submit(frame);
    return {};
  }
  void finish(Instant now) {
    for (auto& frame : assembler.release(now)) submit(frame);
  }

  Assembler assembler;
  std::vector<int> statuses;

 private:
  void submit(const Frame& frame) {
    const std::uint32_t picture = (frame.timestamp - kFirstTs) / kTicks;
    statuses.push_back(decode_frame(frame, picture).value_or(kDecodeNotDecoded));
  }
  Codec codec_;
};

struct Case {
  const char* name;
  HostEncoder encoder;
  std::uint8_t share;    // repair share in percent
  std::size_t every;     // every n-th media packet is lost
};

class ReceiveChain : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { use_video_decoder(platform::linux_impl::video_decoder()); }
  void TearDown() override { use_picture_sink(nullptr); }
};

TEST_P(ReceiveChain, LostPacketsAreRebuiltAndEveryPictureDecodes) {
  const auto& c = GetParam();
  const bool hevc = test::is_hevc(c.encoder);
  auto stream = test::encode_stream(c.encoder, kW, kH, kFrames);
  ASSERT_TRUE(stream) << stream.error().to_string();

  std::unique_ptr<rtp::Payloader> payloader;
  if (hevc)
    payloader = std::make_unique<rtp::H265Payloader>();
  else
    payloader = std::make_unique<rtp::H264Payloader>();
  rtp::Packetizer packetizer({1200, 102, kVideo, 90000, kFirstTs}, std::move(payloader), rtp::Sequencer(65400));

  auto share = std::make_shared<std::atomic<std::uint8_t>>(c.share);
  fec::FlexFecSender sender(kVideo, share, [] { return std::uint16_t(100); });
  rtp::StreamInfo info;
  info.ssrc = kVideo;
  info.ssrc_fec = kRepair;
  info.payload_type_fec = fec::flexfec::kRepairPayloadType;
  sender.bind_local_stream(info);

  auto repaired = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto tail = std::make_unique<ToAssembler>(hevc ? Codec::H265 : Codec::H264);
  ToAssembler& last = *tail;
  auto chain = fec::flexfec::register_receiver(std::move(tail), repaired);

  platform::fake::RecordingPictureSink sink;
  use_picture_sink(&sink);

  std::size_t media = 0, lost = 0;
  Instant now = Instant{} + std::chrono::hours(1);
  for (int i = 0; i < kFrames; ++i) {
    now += std::chrono::milliseconds(33);
    auto packets = packetizer.packetize((*stream)[i].annex_b, kTicks);
    ASSERT_TRUE(packets) << packets.error().to_string();
    for (auto& p : *packets) ASSERT_TRUE(sender.handle_write(rtp::Message{now, {}, std::move(p)}));
    while (auto m = sender.poll_write()) {
      const Bytes wire = *m->rtp()->serialize();
      if (m->rtp()->header.ssrc == kVideo && ++media % c.every == 0) {
        ++lost;
        continue;
      }
      auto parsed = rtp::Packet::parse(wire);
      ASSERT_TRUE(parsed);
      ASSERT_TRUE(chain->handle_read(rtp::Message{now, {}, std::move(*parsed)}));
    }
  }
  last.finish(now + std::chrono::seconds(1));

  EXPECT_GT(lost, 0u);
  EXPECT_EQ(repaired->load(), lost) << "every lost packet is rebuilt";
  EXPECT_EQ(last.assembler.gaps, 0u);
  ASSERT_EQ(last.statuses.size(), std::size_t(kFrames));
  for (int s : last.statuses) EXPECT_EQ(s, kDecodeSubmitted);
  ASSERT_TRUE(sink.wait_for(kFrames, std::chrono::seconds(60)));
  const auto got = sink.entries();
  ASSERT_EQ(got.size(), std::size_t(kFrames));
  for (const auto& e : got) {
    ASSERT_LT(e.frame_id, std::uint32_t(kFrames));
    ASSERT_TRUE(e.image) << "picture " << e.frame_id << " status " << e.status;
    EXPECT_EQ(read_stamp(*e.image), std::int64_t{(*stream)[e.frame_id].stamp}) << "picture " << e.frame_id;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, ReceiveChain,
                         ::testing::Values(Case{"openh264_share_100", HostEncoder::openh264, 100, 7},
                                           Case{"x264_share_100", HostEncoder::x264, 100, 5},
                                           Case{"x265_share_100", HostEncoder::x265, 100, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qs::viewer
