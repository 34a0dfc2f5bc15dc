// The video send path end to end without a network: real encoders (OpenH264,
// and libx265 standing in for the hardware H.265 encoder) → the packetizer
// → the FlexFEC stage, or the shard sender → a loss pattern → FlexFEC or
// Reed-Solomon repair → the depacketizer or the shard assembler →
// libavcodec. Every frame must decode to the same picture as the encoder's
// own output, and show its time code.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "host/capture/screen_capture.h"
#include "host/capture/synthetic.h"
#include "host/encode/openh264_encoder.h"
#include "host/encode/videotoolbox_encoder.h"
#include "transport/fec/flexfec_sender.h"
#include "host/stream/video_packetizer.h"
#include "tests/host/encode/decode.h"
#include "tests/host/stream/video_receiver.h"
#include "transport/fec/flexfec_decoder.h"
#include "transport/fec/video_shard.h"

namespace qs::host::stream {
namespace {

using Bytes = std::vector<std::uint8_t>;
// The two SSRCs must differ: the receiving side of the test tells repair packets from media by
// them.
constexpr std::uint32_t kW = 640, kH = 360, kVideo = 0x5EED, kRepair = 0xFEC0;

struct Frame {
  encode::EncodedFrame encoded;
  std::uint64_t time_code = 0;
};

// `n` frames of the synthetic picture, the first a keyframe.
std::vector<Frame> encode_frames(bool hevc, int n) {
  const encode::EncoderSettings s{kW, kH, 30, 3000};
  encode::EncoderBox encoder;
  if (hevc) {
    auto e = encode::VideoToolboxEncoder::create(s, true);
    // The function returns a value, so the ASSERT macros cannot be used here. It records the
    // failure and returns a short vector, which the caller's size check then catches.
    if (!e) ADD_FAILURE() << e.error().to_string();
    if (!e) return {};
    encoder = std::move(*e);
  } else {
    auto e = encode::open_software_encoder(s);
    if (!e) ADD_FAILURE() << e.error().to_string();
    if (!e) return {};
    encoder = std::move(*e);
  }
  std::vector<Frame> out;
  const Instant start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto buf = platform::PixelBuffer::create(kW, kH, platform::PixelFormat::bgra);
    buf->lock(false);
    // Gives each picture its own time code: 0x42, 0x1042, 0x2042 and so on. A swapped or repeated
    // frame therefore shows up after decoding.
    const std::uint64_t ms = 0x1000 * i + 0x42;
    capture::render_synthetic({kW, kH, 0.15f * float(i), std::uint64_t(i), true, ms}, buf->mutable_base_address(),
                              buf->bytes_per_row());
    buf->unlock();
    capture::CapturedFrame f;
    f.pixels = capture::NativePixels(buf);
    f.width = kW;
    f.height = kH;
    // Steps of 33 ms give each frame its own RTP timestamp, 2970 ticks apart. The frame assembler
    // relies on that, as it files packets by timestamp.
    f.captured_at = start + std::chrono::milliseconds(33 * i);
    f.seq = std::uint64_t(i + 1);
    auto r = encoder->encode(f, i == 0);
    if (!r) ADD_FAILURE() << r.error().to_string();
    // An encoder may accept a picture and deliver the result later. The loop waits for it before
    // the next picture goes in, so output and time code stay paired, and the deadline ends a wait
    // that would hang.
    std::optional<encode::EncodedFrame> got = r ? std::move(*r) : std::nullopt;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!got && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto p = encoder->poll();
      if (p && *p) got = std::move(**p);
    }
    if (!got) ADD_FAILURE() << "no output for picture " << i;
    if (!got) return out;
    // The mask keeps the low 24 bits for the comparison with the code read back from the picture.
    out.push_back({std::move(*got), ms & 0xFFFFFF});
  }
  return out;
}

// Decodes every access unit, checks the time code and returns the pictures.
std::vector<std::vector<std::uint8_t>> decode_all(bool hevc, const std::vector<Bytes>& units,
                                                  const std::vector<Frame>& frames) {
  // One decoder takes the whole sequence, because frames after the first may refer to earlier
  // ones.
  qs::test::Decoder decoder(hevc, hevc);
  std::vector<std::vector<std::uint8_t>> pictures;
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto p = decoder.decode(units[i]);
    EXPECT_TRUE(p) << "frame " << i;
    // Stopping early returns fewer pictures, so the caller's size comparison fails too.
    if (!p) return pictures;
    auto tc = capture::read_time_code(p->bgra.data(), kW * 4, kW, kH);
    EXPECT_TRUE(tc) << "frame " << i;
    if (tc) {
      EXPECT_EQ(*tc, frames[i].time_code) << "frame " << i;
    }
    pictures.push_back(std::move(p->bgra));
  }
  return pictures;
}

struct Case {
  const char* name;
  bool hevc;
  std::uint8_t share;  // FlexFEC share, or the shard parity percent
  bool shards;
  std::size_t lose_every;  // 0: no loss; otherwise packet (or shard) i is lost when i % lose_every == 1
  std::size_t burst_at;    // a burst of 3 lost packets starting at this media packet (0: none)
};

class VideoSendPath : public ::testing::TestWithParam<Case> {};

TEST_P(VideoSendPath, FramesSurviveLossAndDecode) {
  const Case& c = GetParam();
  const auto frames = encode_frames(c.hevc, 8);
  ASSERT_EQ(frames.size(), 8u);
  std::vector<Bytes> sent_units;
  for (const auto& f : frames) sent_units.push_back(f.encoded.data);
  // Encoding is lossy, so the received pictures are compared with the decoded encoder output and
  // not with the drawn ones.
  const auto reference = decode_all(c.hevc, sent_units, frames);

  std::vector<Bytes> received;
  std::size_t index = 0, lost = 0, repaired = 0;
  // The index runs over the whole stream, not per frame. With lose_every = 7 the losses are 1, 8,
  // 15 and so on; with burst_at = 4 they are 4, 5 and 6. Testing lose_every first also avoids a
  // remainder by zero.
  auto loses = [&](std::size_t i) {
    return (c.lose_every && i % c.lose_every == 1) || (c.burst_at && i >= c.burst_at && i < c.burst_at + 3);
  };
  if (c.shards) {
    ShardSender sender(frames[0].encoded.captured_at);
    fec::ShardAssembler assembler;
    for (const auto& f : frames) {
      const VideoFrame vf{f.encoded.data, false, f.encoded.keyframe, f.encoded.captured_at};
      // The capture time serves as the current time and the backlog is 0, so the rate control has
      // no reason to drop a frame and the check on send below can hold.
      auto out = sender.on_frame(vf, f.encoded.captured_at, 0, 8000, c.share);
      ASSERT_TRUE(out) << out.error().to_string();
      ASSERT_TRUE(out->decision.send);
      for (const auto& m : out->messages) {
        if (loses(index++)) {
          ++lost;
          continue;
        }
        auto r = assembler.push(m);
        ASSERT_TRUE(r) << r.error().to_string();
        // A frame comes out on the push that completes it; other pushes yield none. A frame
        // delivered twice would break the count of received units at the end.
        if (*r) {
          repaired += (*r)->repaired_shards;
          received.push_back(std::move((*r)->bytes));
        }
      }
    }
  } else {
    VideoRtpParams params{kVideo, 102, 126, 4};
    // The timestamp starts 4096 ticks before its limit, so the third frame, 5940 ticks in, wraps
    // to 1844. The sequence number wraps after 36 packets.
    VideoRtpPacketizer packetizer(params, 65500, 0xFFFFF000);
    auto share = std::make_shared<std::atomic<std::uint8_t>>(c.share);
    fec::FlexFecSender stage(kVideo, share);
    rtp::StreamInfo info;
    info.ssrc = kVideo;
    info.ssrc_fec = kRepair;
    info.payload_type_fec = 53;
    // Tells the stage which SSRC and payload type its repair packets carry, so it comes before the
    // first write.
    stage.bind_local_stream(info);
    fec::flexfec::Decoder fec_rx;
    test::RtpFrameAssembler assembler(c.hevc);
    std::vector<rtp::Packet> packets;
    Bytes wire;
    for (const auto& f : frames) {
      ASSERT_TRUE(packetizer.packetize({f.encoded.data, c.hevc, f.encoded.keyframe, f.encoded.captured_at}, packets));
      // Read before the loop below moves the packets away. The vector is reused, and its front
      // belongs to the current frame because packetize replaces the old contents.
      const std::uint32_t ts = packets.front().header.timestamp;
      for (auto& p : packets) ASSERT_TRUE(stage.handle_write(rtp::Message{{}, {}, std::move(p)}));
      while (auto m = stage.poll_write()) {
        rtp::Packet& p = *m->rtp();
        wire.clear();
        ASSERT_TRUE(p.serialize_into(wire));
        std::vector<Bytes> rebuilt;
        if (p.header.ssrc == kRepair) {
          auto r = fec_rx.push_repair(p.payload, Instant{});
          ASSERT_TRUE(r) << "malformed repair";
          rebuilt = std::move(*r);
        } else if (loses(index++)) {
          ++lost;
          continue;
        } else {
          // The decoder needs received media as well, since a repair packet rebuilds a lost one by
          // combining it with the others it covers. The serialized copy is passed on before the
          // packet itself is moved.
          rebuilt = fec_rx.push_media(wire);
          assembler.push(std::move(p));
        }
        for (const auto& b : rebuilt) {
          auto parsed = rtp::Packet::parse(b);
          ASSERT_TRUE(parsed) << parsed.error().to_string();
          assembler.push(std::move(*parsed));
          ++repaired;
        }
      }
      // Taken before the next frame is packetized, so a loss must be repaired by packets that came
      // out with its own frame.
      auto unit = assembler.take(ts);
      ASSERT_TRUE(unit) << "frame with timestamp " << ts << " incomplete";
      received.push_back(std::move(*unit));
    }
  }
  // Guards against a loss pattern that hits nothing and would let the case pass without any
  // repair.
  if (c.lose_every || c.burst_at) {
    EXPECT_GT(lost, 0u);
    EXPECT_GT(repaired, 0u);
  }
  // Shards are left out because a lost parity shard needs no rebuilding, so there the repaired
  // count can be lower than the lost one.
  if (!c.shards) {
    EXPECT_EQ(repaired, lost);  // every lost packet rebuilt from the repairs
  }
  ASSERT_EQ(received.size(), frames.size());
  const auto pictures = decode_all(c.hevc, received, frames);
  ASSERT_EQ(pictures.size(), reference.size());
  for (std::size_t i = 0; i < pictures.size(); ++i) EXPECT_EQ(pictures[i], reference[i]) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, VideoSendPath,
    ::testing::Values(Case{"h264_rtp_no_loss", false, 10, false, 0, 0},
                      Case{"h264_rtp_flexfec_one_in_seven", false, 50, false, 7, 0},
                      Case{"h264_rtp_flexfec_burst_in_keyframe", false, 40, false, 0, 4},
                      Case{"h265_rtp_flexfec_one_in_seven", true, 50, false, 7, 0},
                      Case{"h264_shards_reed_solomon_quarter_lost", false, 50, true, 4, 0},
                      Case{"h264_shards_reed_solomon_burst", false, 60, true, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qs::host::stream
