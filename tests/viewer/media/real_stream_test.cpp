// Real streams through the assembler: pictures from the synthetic source,
// encoded by OpenH264, x264 and x265 (the host's encoders), cut into RTP
// packets by the transport's payloaders, pushed to the assembler in order,
// reordered, duplicated or with a packet lost, converted with to_avcc or
// to_hvcc and decoded by libavcodec. Every released frame must decode to
// the same picture as the encoder's own output, and after a loss nothing
// plays until the next key frame.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "host/capture/synthetic.h"
#include "host/encode/openh264_encoder.h"
#include "host/encode/videotoolbox_encoder.h"
#include "tests/host/encode/decode.h"
#include "transport/rtp/payload.h"
#include "viewer/media/assembler.h"
#include "viewer/media/h264.h"

namespace qs::viewer {
namespace {

namespace capture = qs::host::capture;
namespace encode = qs::host::encode;

using Bytes = std::vector<std::uint8_t>;
// The first time stamp leaves 24576 ticks before the 32-bit wrap, so frames 0 to 8 (up to 24000
// ticks on) lie below it and frame 9, at 27000, wraps to 2424.
constexpr std::uint32_t kWidth = 320, kHeight = 192, kFrames = 10, kTicks = 3000, kFirstTs = 0xFFFFA000;
constexpr std::uint16_t kFirstSeq = 65500;  // the numbers wrap inside the stream
// Each frame that a delivery damages needs a later key frame in this set: the expected list is
// computed from the first entry after the lost frame.
const std::set<std::uint32_t> kKeyFrames{0, 6};
const Instant t0 = Instant{} + std::chrono::hours(2);

enum class Encoder { openh264, x264, x265 };

struct Encoded {
  std::vector<Bytes> units;  // Annex B access units
  std::vector<bool> keys;
};

// Waits for the encoder's output of one picture (hardware-shaped encoders
// answer through `poll`).
std::optional<encode::EncodedFrame> output_of(encode::VideoEncoder& encoder, encode::Output first) {
  // An error from encode fails the test at once, while an empty result only means that the picture
  // is still being encoded.
  if (!first) ADD_FAILURE() << first.error().to_string();
  if (!first) return std::nullopt;
  if (*first) return std::move(**first);
  // Waits at least 20 seconds in all before giving up. A failed poll counts as not ready yet, so
  // an encoder that keeps failing ends as no output.
  for (int tries = 0; tries < 20000; ++tries) {
    auto more = encoder.poll();
    if (more && *more) return std::move(**more);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

Encoded encode_stream(Encoder which) {
  const encode::EncoderSettings settings{kWidth, kHeight, 30, 2000};
  encode::EncoderBox encoder;
  // An encoder that cannot be opened leaves the box empty, which is reported once below for all
  // three kinds.
  if (which == Encoder::openh264) {
    if (auto e = encode::open_software_encoder(settings)) encoder = std::move(*e);
  } else if (auto e = encode::VideoToolboxEncoder::create(settings, which == Encoder::x265)) {
    encoder = std::move(*e);
  }
  Encoded out;
  if (!encoder) {
    ADD_FAILURE() << "no encoder";
    return out;
  }
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    auto pixels = platform::PixelBuffer::create(kWidth, kHeight, platform::PixelFormat::bgra);
    pixels->lock(false);
    // Three of the inputs change with i, so a frame released under the wrong number can be told
    // apart from its neighbours.
    capture::render_synthetic({kWidth, kHeight, 0.2f * float(i), i, true, 1000 + i},
                              pixels->mutable_base_address(), pixels->bytes_per_row());
    pixels->unlock();
    capture::CapturedFrame picture{capture::NativePixels(pixels), t0 + std::chrono::milliseconds(33 * i), i + 1,
                                   kWidth, kHeight};
    auto frame = output_of(*encoder, encoder->encode(picture, kKeyFrames.contains(i)));
    // The units gathered so far are returned, and the test stops on their count instead of
    // indexing past the end.
    if (!frame) {
      ADD_FAILURE() << "no output for picture " << i;
      return out;
    }
    out.units.push_back(std::move(frame->data));
    out.keys.push_back(frame->keyframe);
  }
  return out;
}

// The frame index travels beside the packet, so losses and arrival times can be chosen per frame
// without reading RTP headers.
struct Sent {
  rtp::Packet packet;
  std::uint32_t frame = 0;
};

std::vector<Sent> packetize(const Encoded& stream, bool hevc) {
  std::unique_ptr<rtp::Payloader> payloader;
  if (hevc)
    payloader = std::make_unique<rtp::H265Payloader>();
  else
    payloader = std::make_unique<rtp::H264Payloader>();
  // At a 90000 Hz clock, kTicks of 3000 makes 30 pictures a second.
  rtp::Packetizer packetizer({500, 96, 0x5EED, 90000, kFirstTs}, std::move(payloader), rtp::Sequencer(kFirstSeq));
  std::vector<Sent> out;
  for (std::uint32_t i = 0; i < stream.units.size(); ++i) {
    // The time stamp moves on by kTicks for each unit, which lets the test divide it back into a
    // frame index.
    auto packets = packetizer.packetize(stream.units[i], kTicks);
    EXPECT_TRUE(packets) << packets.error().to_string();
    if (!packets) return out;
    for (auto& p : *packets) out.push_back({std::move(p), i});
  }
  return out;
}

// The Annex B access unit a decoder sample stands for: the parameter sets,
// then each length-prefixed NAL unit of the sample behind a start code.
Bytes annex_b_of(const Bytes& sample, std::initializer_list<const std::optional<SharedBytes>*> params) {
  Bytes out;
  auto put = [&](std::span<const std::uint8_t> nal) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  };
  // Sets that the frame does not carry are skipped; the decoder then goes on with those it got
  // earlier.
  for (const auto* p : params)
    if (*p) put(**p);
  std::size_t at = 0;
  while (at + 4 <= sample.size()) {
    // The length is big-endian: 00 00 01 2C gives n = 300, so the unit fills bytes 4 to 303 and
    // the next length starts at 304.
    const std::size_t n = std::size_t(sample[at]) << 24 | std::size_t(sample[at + 1]) << 16 |
                          std::size_t(sample[at + 2]) << 8 | sample[at + 3];
    EXPECT_LE(at + 4 + n, sample.size());
    // The expectation above only records the failure; the break is what keeps subspan inside the
    // sample.
    if (at + 4 + n > sample.size()) break;
    put(std::span(sample).subspan(at + 4, n));
    at += 4 + n;
  }
  // One to three stray bytes after the last unit, or a length that overran, leave this short of
  // the end.
  EXPECT_EQ(at, sample.size());
  return out;
}

Bytes annex_b_of(const Frame& f) {
  if (f.codec == Codec::H264) {
    const auto s = h264::to_avcc(f.nals);
    // The list holds pointers into s, which lives until the call has returned its own bytes.
    return annex_b_of(s.sample, {&s.sps, &s.pps});
  }
  const auto s = h264::to_hvcc(f.nals);
  return annex_b_of(s.sample, {&s.vps, &s.sps, &s.pps});
}

enum class Delivery { in_order, reordered, duplicated, lost_in_p_frame, lost_in_key_frame };

struct Case {
  const char* name;
  Encoder encoder;
  Delivery delivery;
};

// The packets as they reach the assembler; `lost_frame` is the frame that
// lost a packet, if any.
std::vector<const Sent*> deliver(const std::vector<Sent>& sent, Delivery d, std::optional<std::uint32_t>& lost_frame) {
  // The result points into sent, so that vector must outlive it and must not grow meanwhile.
  std::vector<const Sent*> out;
  for (const auto& s : sent) out.push_back(&s);
  // Drops the packet at index size / 2 of the frame, the third of five for example. The frame must
  // have at least one packet; with exactly one, the whole frame disappears.
  auto lose_middle_of = [&](std::uint32_t frame) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < out.size(); ++i)
      if (out[i]->frame == frame) at.push_back(i);
    out.erase(out.begin() + long(at[at.size() / 2]));
    lost_frame = frame;
  };
  switch (d) {
    case Delivery::in_order:
      break;
    case Delivery::reordered:  // neighbours swapped, the very first packet kept first
      // Packets 0 1 2 3 4 5 arrive as 0 2 1 4 3 5, so a swap can also cross the border between two
      // frames.
      for (std::size_t i = 1; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
      break;
    case Delivery::duplicated: {
      std::vector<const Sent*> twice;
      // Each copy arrives after the packet that follows the original: 0 1 0 2 1 3 2. The last
      // packet is sent once.
      for (std::size_t i = 0; i < out.size(); ++i) {
        twice.push_back(out[i]);
        if (i > 0) twice.push_back(out[i - 1]);
      }
      out = std::move(twice);
      break;
    }
    case Delivery::lost_in_p_frame:
      lose_middle_of(3);
      break;
    case Delivery::lost_in_key_frame:
      lose_middle_of(0);
      break;
  }
  return out;
}

class RealStream : public ::testing::TestWithParam<Case> {};

TEST_P(RealStream, ReleasedFramesDecodeLikeTheEncodersOutput) {
  const Case& c = GetParam();
  const bool hevc = c.encoder == Encoder::x265;
  const Encoded stream = encode_stream(c.encoder);
  ASSERT_EQ(stream.units.size(), kFrames);
  // The expected list trusts kKeyFrames, so a forced key frame that the encoder did not make stops
  // the test here.
  for (std::uint32_t k : kKeyFrames) ASSERT_TRUE(stream.keys[k]) << k;

  test::Decoder reference_decoder(hevc, hevc);
  std::vector<Bytes> reference;
  for (const auto& unit : stream.units) {
    auto p = reference_decoder.decode(unit);
    ASSERT_TRUE(p);
    reference.push_back(std::move(p->bgra));
  }

  const std::vector<Sent> sent = packetize(stream, hevc);
  ASSERT_FALSE(sent.empty());
  // Holds only if the stream has more than 36 packets, the count from 65500 to 65535.
  EXPECT_LT(sent.back().packet.header.sequence_number, kFirstSeq);  // wrapped
  std::optional<std::uint32_t> lost_frame;
  const auto delivered = deliver(sent, c.delivery, lost_frame);
  Assembler assembler;
  std::vector<Frame> released;
  for (const Sent* s : delivered) {
    // Time follows the frame, not the arrival, so a late packet of the previous frame can set the
    // clock back by 33 ms.
    const Instant now = t0 + std::chrono::milliseconds(33 * s->frame);
    for (auto& f : assembler.push(s->packet.header.sequence_number, s->packet.header.timestamp,
                                  s->packet.header.marker, SharedBytes(s->packet.payload),
                                  hevc ? Codec::H265 : Codec::H264, now))
      released.push_back(std::move(f));
  }
  // The last picture is due at t0 + 297 ms; a time this far beyond it flushes what the assembler
  // still holds back.
  for (auto& f : assembler.release(t0 + std::chrono::seconds(10))) released.push_back(std::move(f));

  // Which frames play: all, or those before the loss and from the next key
  // frame on.
  std::vector<std::uint32_t> expected;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    const bool before_loss = !lost_frame || i < *lost_frame;
    // upper_bound is strictly greater, so a lost key frame does not count as its own recovery.
    // Losing frame 3 leaves 0 to 2 and 6 to 9; losing frame 0 leaves 6 to 9.
    const bool after_key = lost_frame && i >= *kKeyFrames.upper_bound(*lost_frame);
    if (before_loss || after_key) expected.push_back(i);
  }
  std::vector<std::uint32_t> got;
  // Unsigned subtraction undoes the wrap: for frame 9, 2424 - 0xFFFFA000 is 27000, and 27000 /
  // 3000 is 9.
  for (const auto& f : released) got.push_back((f.timestamp - kFirstTs) / kTicks);
  // Must stop the test on a mismatch, because the loop below indexes the keys and reference
  // pictures with these numbers.
  ASSERT_EQ(got, expected);
  EXPECT_EQ(assembler.released, expected.size());
  EXPECT_EQ(assembler.gaps > 0, lost_frame.has_value());
  EXPECT_TRUE(assembler.pending.empty());

  // A fresh decoder with the same arguments as the reference one, so both convert colours alike
  // and no picture from the reference run can hide a missing one.
  test::Decoder decoder(hevc, hevc);
  for (std::size_t i = 0; i < released.size(); ++i) {
    const Frame& f = released[i];
    EXPECT_EQ(f.key, stream.keys[got[i]]) << "frame " << got[i];
    EXPECT_EQ(f.codec, hevc ? Codec::H265 : Codec::H264);
    auto p = decoder.decode(annex_b_of(f));
    ASSERT_TRUE(p) << "frame " << got[i];
    EXPECT_TRUE(p->bgra == reference[got[i]]) << "frame " << got[i] << " differs";
  }
}

std::vector<Case> cases() {
  std::vector<Case> out;
  const std::pair<Encoder, const char*> encoders[] = {
      {Encoder::openh264, "OpenH264"}, {Encoder::x264, "X264"}, {Encoder::x265, "X265"}};
  const std::pair<Delivery, const char*> deliveries[] = {{Delivery::in_order, "InOrder"},
                                                         {Delivery::reordered, "Reordered"},
                                                         {Delivery::duplicated, "Duplicated"},
                                                         {Delivery::lost_in_p_frame, "LostInPFrame"},
                                                         {Delivery::lost_in_key_frame, "LostInKeyFrame"}};
  // Each case keeps only a pointer to its name, so the strings must outlive this function.
  static std::vector<std::string> names;
  // Room for 3 encoders times 5 deliveries. Growing the vector would move the strings and could
  // leave earlier name pointers dangling, so raise this with either list.
  names.reserve(15);
  for (const auto& [e, en] : encoders)
    for (const auto& [d, dn] : deliveries) out.push_back({names.emplace_back(std::string(en) + dn).c_str(), e, d});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Encoders, RealStream, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qs::viewer
