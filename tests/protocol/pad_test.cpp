// The controller socket's shared wire: reports read back into the state
// they were built from, and frames assembled from pieces of any size.
#include <gtest/gtest.h>

#include <random>

#include "protocol/pad.h"

namespace qs::protocol::pad {
namespace {

// Gives the round-trip test its inputs: the state at rest, each button bit alone, two states at
// the ends of the stick and trigger ranges, and 200 random ones.
std::vector<PadState> sample_states() {
  using namespace button;
  std::vector<PadState> out = {PadState{}};
  // Ends when the bit falls off the top: 0x8000 shifted left is 0x10000, which the cast to 16 bits
  // turns into 0.
  for (std::uint16_t bit = 1; bit != 0; bit = static_cast<std::uint16_t>(bit << 1)) {
    if (bit == 0x0800) continue;  // not a button of either layout
    out.push_back(PadState{bit});
  }
  out.push_back(PadState{kUp | kRight, 32767, 32767, -32767, -32767, 255, 255});
  out.push_back(PadState{kDown | kLeft | kA, -32768, -32768, 1, -1, 1, 128});
  // The fixed seed gives the same states on every run of a build, so a failure can be repeated.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> any(0, 65535);
  for (int i = 0; i < 200; ++i) {
    PadState s;
    // Clears 0x0800, the bit the loop above skips.
    s.buttons = static_cast<std::uint16_t>(any(rng) & 0xF7FF);
    // Moves 0..65535 to -32768..32767, the full range of a signed 16-bit stick axis.
    s.lx = static_cast<std::int16_t>(any(rng) - 32768);
    s.ly = static_cast<std::int16_t>(any(rng) - 32768);
    s.rx = static_cast<std::int16_t>(any(rng) - 32768);
    s.ry = static_cast<std::int16_t>(any(rng) - 32768);
    s.lt = static_cast<std::uint8_t>(any(rng));
    s.rt = static_cast<std::uint8_t>(any(rng));
    out.push_back(s);
  }
  return out;
}

// Compares reports, not states. A random state may press opposite d-pad directions, which the
// report cannot hold, so the state read back may differ while the report built from it must not.
TEST(PadReports, ReadingABuiltReportGivesTheReportBackThroughTheBuilder) {
  for (const auto& s : sample_states()) {
    const auto x = xbox_report(s);
    auto xs = read_xbox_report(x);
    ASSERT_TRUE(xs);
    EXPECT_EQ(xbox_report(*xs), x);
    const auto p = playstation_report(s);
    auto ps = read_playstation_report(p);
    ASSERT_TRUE(ps);
    EXPECT_EQ(playstation_report(*ps), p);
  }
}

TEST(PadReports, TheXboxReportKeepsButtonsTriggersAndStickDirections) {
  using namespace button;
  PadState s{kA | kBack | kRightStick | kUp, 32767, -32767, 0, 100, 255, 3};
  auto back = read_xbox_report(xbox_report(s));
  ASSERT_TRUE(back);
  // Opposite d-pad bits cancel in the hat, so only whole hats come back.
  EXPECT_EQ(*back, s);
}

TEST(PadReports, ShortReportsOrOtherIdsAreNotRead) {
  EXPECT_FALSE(read_xbox_report(std::vector<std::uint8_t>(16, 1)));
  auto x = xbox_report(PadState{});
  // Only the first byte changes in a report that otherwise reads, so the refusal comes from the id
  // and not from the length.
  x[0] = 2;
  EXPECT_FALSE(read_xbox_report(x));
  EXPECT_FALSE(read_playstation_report(std::vector<std::uint8_t>(63, 1)));
}

TEST(PadFrameReader, FramesSplitAcrossReadsAreAssembledAndAPartialOneWaits) {
  std::vector<std::uint8_t> stream;
  for (std::uint8_t seq : {0, 255, 7}) {
    auto f = encode_frame(make_frame(PadFrameKind::Unplug, 2, seq));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  stream.push_back(9);  // the start of a fourth frame
  // Pieces of 1 and 3 bytes split even the four bytes before the payload; 67, 68 and 69 fall just
  // around a frame's end; 500 delivers the whole stream in one call.
  for (std::size_t piece : {1u, 3u, 67u, 68u, 69u, 500u}) {
    FrameReader reader;
    std::vector<PadFrame> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      // The last piece is cut to what is left of the stream.
      const auto n = std::min(piece, stream.size() - at);
      reader.feed(std::span(stream).subspan(at, n), [&](const PadFrame& f) { got.push_back(f); });
    }
    ASSERT_EQ(got.size(), 3u) << piece;
    EXPECT_EQ(got[0].sequence, 0);
    EXPECT_EQ(got[1].sequence, 255);
    EXPECT_EQ(got[2].app_slot, 2);
    // The lone 9 must still be held after three whole frames, neither dropped nor handed on as a
    // frame.
    EXPECT_EQ(reader.pending(), 1u);
  }
}

TEST(PadFrameReader, KeepsEveryByteOfFramesTheStrictReaderRefuses) {
  std::array<std::uint8_t, kFrameSize> raw{};
  raw[0] = 9;
  raw[1] = 4;
  raw[2] = 200;
  raw[3] = 255;
  raw[67] = 0xAA;
  EXPECT_FALSE(decode_frame(raw));
  const auto f = frame_from_bytes(raw);
  // Compared as a number, since 9 must survive even though decode_frame refuses these bytes. The
  // length of 255 is likewise kept as it came, not cut to the payload.
  EXPECT_EQ(static_cast<int>(f.kind), 9);
  EXPECT_EQ(f.app_slot, 4);
  EXPECT_EQ(f.sequence, 200);
  EXPECT_EQ(f.length, 255);
  EXPECT_EQ(f.payload[63], 0xAA);
}

}  // namespace
}  // namespace qs::protocol::pad
