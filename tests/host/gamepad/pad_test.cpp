/*
 * Checks the byte-level side of the controllers without a socket or thread: reading the descriptor
 * value, building and parsing frames, turning a `PadState` into an Xbox or PlayStation report, and
 * matching acknowledgements to requests. Larger sets of cases are tables, with a `describe`
 * overload per case type and one parameterised test that runs over the rows. The same `PadState`
 * goes through both report functions, so the differences between the layouts show side by side.
 */
#include "host/gamepad/pad.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace qs::host::gamepad {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// QUILLSTONE_PADS values and what they give.
struct EnvCase {
  std::optional<std::string> value;
  std::optional<int> fd;
  std::string error;
};
std::string describe(const EnvCase& c) { return c.value ? "value " + *c.value : "unset"; }

class PadsEnv : public ::testing::TestWithParam<EnvCase> {};

TEST_P(PadsEnv, GivesTheDescriptorOrWhyNot) {
  const auto& c = GetParam();
  auto r = pads_env(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
  if (c.fd) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, *c.fd);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

const std::string kNoSupport = "this build of Quillstone has no controller support";
// An optional sign and decimal digits up to 2147483647, the largest `int`, are accepted, so `-0`
// gives 0 while `-1`, `+-3` and one more than the limit fail. Nothing may follow the number, which
// rules out the trailing space and `0x3`, and the prefix is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Values, PadsEnv,
    ::testing::Values(EnvCase{"fd:0", 0, ""}, EnvCase{"fd:+7", 7, ""}, EnvCase{"fd:2147483647", 2147483647, ""},
                      EnvCase{"fd:-0", 0, ""}, EnvCase{"fd:-1", {}, kNoSupport}, EnvCase{"fd:", {}, kNoSupport},
                      EnvCase{"fd:+", {}, kNoSupport}, EnvCase{"fd:2147483648", {}, kNoSupport},
                      EnvCase{"fd:+-3", {}, kNoSupport}, EnvCase{"fd:3 ", {}, kNoSupport},
                      EnvCase{"fd:0x3", {}, kNoSupport}, EnvCase{"FD:3", {}, kNoSupport},
                      EnvCase{"unavailable:build", {}, kNoSupport},
                      EnvCase{"unavailable:os", {}, "controllers need macOS 15 or later on this Mac"},
                      EnvCase{"", {}, kNoSupport},
                      EnvCase{std::nullopt, {}, "controllers need the host started by the Quillstone app"}),
    test::DescribedName{});

TEST(PadFrame, EncodesEveryFieldAt68Bytes) {
  const std::uint8_t kind = 1;
  const auto f = encode_frame(make_frame(PadFrameKind::PlugIn, 2, 9, std::span(&kind, 1)));
  // Four header bytes (kind, slot, sequence number, payload length), then 64 bytes of payload
  // padded with zeros: 4 + 64 = 68. Here the payload is the single byte at index 4.
  Bytes expected(68, 0);
  expected[0] = 1;
  expected[1] = 2;
  expected[2] = 9;
  expected[3] = 1;
  expected[4] = 1;
  EXPECT_EQ(bytes_of(f), expected);
  auto back = decode_frame(f);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, PadFrameKind::PlugIn);
  EXPECT_EQ(back->content().size(), 1u);
}

struct BadFrame {
  std::string what;
  Bytes bytes;
};
std::string describe(const BadFrame& c) { return c.what; }
// Fills the header and leaves the rest zero. Kind 4, slot 0 and length 0 make a valid header, so
// the rows with 67 and 69 bytes are wrong in their size alone.
Bytes frame_bytes(std::uint8_t kind, std::uint8_t slot, std::uint8_t len, std::size_t size = 68) {
  Bytes b(size, 0);
  if (size > 3) {
    b[0] = kind;
    b[1] = slot;
    b[3] = len;
  }
  return b;
}

class FrameReader : public ::testing::TestWithParam<BadFrame> {};
TEST_P(FrameReader, RefusesMalformedFrames) { EXPECT_FALSE(decode_frame(GetParam().bytes)); }
// Reports are 17 bytes (Xbox) or 64 (PlayStation), so 16 is neither. Length 65 is one more than
// fits: read as stated, it would run past byte 67, the last one.
INSTANTIATE_TEST_SUITE_P(Cases, FrameReader,
                         ::testing::Values(BadFrame{"short", frame_bytes(4, 0, 0, 67)},
                                           BadFrame{"long", frame_bytes(4, 0, 0, 69)},
                                           BadFrame{"kind 0", frame_bytes(0, 0, 0)},
                                           BadFrame{"kind 5", frame_bytes(5, 0, 0)},
                                           BadFrame{"app slot 4", frame_bytes(3, 4, 0)},
                                           BadFrame{"unplugAll for slot 1", frame_bytes(4, 1, 0)},
                                           BadFrame{"report of 16 bytes", frame_bytes(2, 0, 16)},
                                           BadFrame{"plugIn without kind", frame_bytes(1, 0, 0)},
                                           BadFrame{"unplug with payload", frame_bytes(3, 0, 1)},
                                           BadFrame{"length 65", frame_bytes(2, 0, 65)},
                                           BadFrame{"byte past the payload",
                                                    [] {
                                                      auto b = frame_bytes(3, 0, 0);
                                                      b[67] = 1;
                                                      return b;
                                                    }()},
                                           BadFrame{"plugIn of kind 2",
                                                    [] {
                                                      auto b = frame_bytes(1, 0, 1);
                                                      b[4] = 2;
                                                      return b;
                                                    }()}),
                         test::DescribedName{});

TEST(Reports, NeutralStateInBothLayouts) {
  // Each Xbox stick axis is 16 bits, low byte first, and rests at 0x8000, hence the four `0x00,
  // 0x80` pairs after the first byte.
  EXPECT_EQ(bytes_of(xbox_report(PadState{})),
            (Bytes{0x01, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}));
  Bytes ps(64, 0);
  ps[0] = 0x01;
  ps[1] = ps[2] = ps[3] = ps[4] = 0x80;
  ps[5] = 0x08;
  ps[30] = 0x1B;
  ps[35] = 0x80;
  ps[39] = 0x80;
  EXPECT_EQ(bytes_of(playstation_report(PadState{})), ps);
}

TEST(Reports, StickEndsAndYNegation) {
  PadState s;
  // Y is negated on the way to the report. Negating -32768 gives 32768, and 32768 + 32768 = 65536
  // does not fit 16 bits, so the result is held at 0xFFFF instead of wrapping to 0.
  s.ly = -32768;
  auto x = xbox_report(s);
  auto p = playstation_report(s);
  EXPECT_EQ(x[3], 0xFF);
  EXPECT_EQ(x[4], 0xFF);
  EXPECT_EQ(p[2], 0xFF);
  // The other end lands one above zero: -32767 + 32768 = 1, or 0x0001. A PlayStation axis is one
  // byte, the high one, so it still reaches 0x00.
  s.ly = 32767;
  x = xbox_report(s);
  p = playstation_report(s);
  EXPECT_EQ(x[3], 0x01);
  EXPECT_EQ(x[4], 0x00);
  EXPECT_EQ(p[2], 0x00);
  s = {};
  s.lx = -32768;
  s.rx = 32767;
  x = xbox_report(s);
  EXPECT_EQ(x[1], 0x00);
  EXPECT_EQ(x[2], 0x00);
  EXPECT_EQ(x[5], 0xFF);
  EXPECT_EQ(x[6], 0xFF);
}

TEST(Reports, TriggersAsTenBitsAndPlayStationFlags) {
  PadState s;
  s.lt = 255;
  auto x = xbox_report(s);
  EXPECT_EQ(x[9], 0xFF);
  EXPECT_EQ(x[10], 0x03);
  // Scaling is value * 1023 / 255 in whole numbers: 1 gives 4, and 128 gives 513, sent as 0x01,
  // 0x02.
  s.lt = 1;
  s.rt = 128;
  x = xbox_report(s);
  EXPECT_EQ(x[9], 0x04);
  EXPECT_EQ(x[10], 0x00);
  EXPECT_EQ(x[11] | x[12] << 8, 128 * 1023 / 255);
  const auto p = playstation_report(s);
  EXPECT_EQ(p[6], 0x0C);  // both trigger flags
  // The PlayStation layout carries the 8-bit values unscaled, left before right. A pull of 1 is
  // already enough to set the flag in byte 6.
  EXPECT_EQ(p[8], 1);
  EXPECT_EQ(p[9], 128);
}

// Every button on its own, in both layouts: (bit, Xbox byte 14, 15, PS byte 5 above the hat, 6, 7).
struct ButtonCase {
  std::uint16_t bit;
  std::uint8_t x14, x15, p5, p6, p7;
};
std::string describe(const ButtonCase& c) { return "bit " + std::to_string(c.bit); }
class ButtonBits : public ::testing::TestWithParam<ButtonCase> {};
TEST_P(ButtonBits, LandInTheirReportBits) {
  const auto& c = GetParam();
  const auto x = xbox_report(PadState{c.bit});
  const auto p = playstation_report(PadState{c.bit});
  EXPECT_EQ(x[14], c.x14);
  EXPECT_EQ(x[15], c.x15);
  // The low half of byte 5 is the hat, which reads 8 with no direction pressed, so it is masked
  // off here.
  EXPECT_EQ(p[5] & 0xF0, c.p5);
  EXPECT_EQ(p[6], c.p6);
  EXPECT_EQ(p[7], c.p7);
}
INSTANTIATE_TEST_SUITE_P(
    Table, ButtonBits,
    ::testing::Values(ButtonCase{button::kA, 0x01, 0, 0x20, 0, 0}, ButtonCase{button::kB, 0x02, 0, 0x40, 0, 0},
                      ButtonCase{button::kX, 0x08, 0, 0x10, 0, 0}, ButtonCase{button::kY, 0x10, 0, 0x80, 0, 0},
                      ButtonCase{button::kLeftShoulder, 0x40, 0, 0, 0x01, 0},
                      ButtonCase{button::kRightShoulder, 0x80, 0, 0, 0x02, 0},
                      ButtonCase{button::kBack, 0, 0x04, 0, 0x10, 0}, ButtonCase{button::kStart, 0, 0x08, 0, 0x20, 0},
                      ButtonCase{button::kHome, 0, 0x10, 0, 0, 0x01},
                      ButtonCase{button::kLeftStick, 0, 0x20, 0, 0x40, 0},
                      ButtonCase{button::kRightStick, 0, 0x40, 0, 0x80, 0}, ButtonCase{0x0800, 0, 0, 0, 0, 0}),
    test::DescribedName{});

struct HatCase {
  std::uint16_t buttons;
  std::uint8_t ps;
  std::uint8_t xbox;
  const char* what;
};
std::string describe(const HatCase& c) { return c.what; }
class Hats : public ::testing::TestWithParam<HatCase> {};
TEST_P(Hats, FromTheDpad) {
  EXPECT_EQ(playstation_hat(GetParam().buttons), GetParam().ps);
  EXPECT_EQ(xbox_hat(GetParam().buttons), GetParam().xbox);
  EXPECT_EQ(playstation_report(PadState{GetParam().buttons})[5] & 0x0F, GetParam().ps);
  EXPECT_EQ(xbox_report(PadState{GetParam().buttons})[13], GetParam().xbox);
}
using namespace button;
// Directions run clockwise from up. PlayStation counts them 0 to 7 with 8 for centred, Xbox 1 to 8
// with 0 for centred, so a pressed direction is one higher on Xbox. Opposite directions cancel:
// up, down and right together give plain right.
INSTANTIATE_TEST_SUITE_P(
    Table, Hats,
    ::testing::Values(HatCase{0, 8, 0, "centred"}, HatCase{kUp, 0, 1, "up"}, HatCase{kUp | kRight, 1, 2, "up right"},
                      HatCase{kRight, 2, 3, "right"}, HatCase{kDown | kRight, 3, 4, "down right"},
                      HatCase{kDown, 4, 5, "down"}, HatCase{kDown | kLeft, 5, 6, "down left"},
                      HatCase{kLeft, 6, 7, "left"}, HatCase{kUp | kLeft, 7, 8, "up left"},
                      HatCase{kUp | kDown | kRight, 2, 3, "up and down cancel"},
                      HatCase{kUp | kDown | kLeft | kRight, 8, 0, "all four"}),
    test::DescribedName{});

TEST(AckMatcher, SkipsStaleAcknowledgementsUpToEight) {
  // The last byte of an answer is the sequence number it belongs to. An empty return means the
  // answer was stale and the caller must read on; a filled one ends the wait, with success or an
  // error inside.
  AckMatcher two_stale(5);
  EXPECT_FALSE(two_stale.feed({1, 0, 0, 4}));
  EXPECT_FALSE(two_stale.feed({1, 0, 0, 3}));
  auto done = two_stale.feed({1, 0, 0, 5});
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);

  AckMatcher eight(5);
  // Seven stale answers are skipped and the eighth gives up, so a reader cannot loop forever on
  // answers to older requests.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(eight.feed({1, 0, 0, 4}));
  auto out = eight.feed({1, 0, 0, 4});
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().to_string(), "no answer from the Quillstone app");
}

TEST(AckMatcher, NonZeroStatusIsARefusal) {
  AckMatcher m(0);
  // The third byte is the status: 0 is success, and another value is quoted in the error text as
  // the code.
  auto out = m.feed({3, 1, 1, 0});
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().to_string(), "macOS refused the controller (code 1)");
  AckMatcher m2(7);
  EXPECT_EQ(m2.feed({1, 0, 255, 7})->error().to_string(), "macOS refused the controller (code 255)");
}

}  // namespace
}  // namespace qs::host::gamepad
