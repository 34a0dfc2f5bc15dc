/*
 * Checks how an encoder is chosen and replaced when it fails, then pins the size limits,
 * parameters and colour conversion of the OpenH264 path. A test fills a Script, scripted() wraps
 * it in backends, and choose_encoder opens ScriptedEncoders from them that read and write that
 * same Script on each call. Replacements are opened in the middle of encode or poll, through
 * lambdas that hold a reference to the Script, so it must outlive the chosen encoder. The later
 * tests call the OpenH264 functions directly and use no script.
 */
#include "host/encode/encoder.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "host/encode/openh264_encoder.h"

namespace qs::host::encode {
namespace {

// An encoder whose failures the test sets.
struct Script {
  // Successful opens only; a refused attempt leaves no trace here.
  std::vector<std::string> opened;     // names, in order
  std::vector<std::string> encoded;    // "name key|delta"
  // Looked up with operator[], so a name the test never mentions reads as false and opens
  // normally.
  std::map<std::string, bool> open_fails;
  // Counts down by one per failure, so a value of 1 breaks a single call and the next one
  // succeeds.
  std::map<std::string, int> encode_fails;  // failures left per name
  std::map<std::string, int> poll_fails;
  // One entry per attempt, refused ones included, so back() is what the latest open was asked for.
  std::vector<EncoderSettings> settings_seen;
};

// Failures are looked up by name in the shared Script, not per object, so a test can arm a failure
// for an encoder that has not been opened yet.
class ScriptedEncoder final : public VideoEncoder {
 public:
  ScriptedEncoder(Script& s, std::string name, bool hevc, bool software, EncoderSettings settings)
      : s_(s), name_(std::move(name)), hevc_(hevc), software_(software), settings_(settings) {}
  std::string name() const override { return name_; }
  bool is_hevc() const override { return hevc_; }
  EncoderSettings settings() const override { return settings_; }
  Output encode(const capture::CapturedFrame& f, bool key) override {
    // A failing call returns before it is recorded, so `encoded` lists only pictures that produced
    // output.
    if (s_.encode_fails[name_] > 0) {
      --s_.encode_fails[name_];
      return fail(name_ + " broke");
    }
    s_.encoded.push_back(name_ + (key ? " key" : " delta"));
    EncodedFrame out;
    out.keyframe = key;
    out.captured_at = f.captured_at;
    return std::optional<EncodedFrame>(out);
  }
  Output poll() override {
    if (s_.poll_fails[name_] > 0) {
      --s_.poll_fails[name_];
      return fail(name_ + " stalled");
    }
    // Success with no picture, which differs from the error above.
    return std::optional<EncodedFrame>();
  }
  bool is_idle() const override { return true; }
  Result<void> set_bitrate(std::uint32_t kbps) override {
    // Kept in the settings, so that settings() reports the current rate and not the one given at
    // opening.
    settings_.bitrate_kbps = kbps;
    return {};
  }
  bool is_software() const override { return software_; }

 private:
  Script& s_;
  std::string name_;
  bool hevc_, software_;
  EncoderSettings settings_;
};

// Both lambdas capture the Script by reference; the returned backends must not be used after it is
// gone.
EncoderBackends scripted(Script& s, bool forced = false) {
  EncoderBackends b;
  b.hardware = [&s](const EncoderSettings& st, bool hevc) -> Result<EncoderBox> {
    // Must match kHevc and kH264 below letter for letter, since the failure maps are keyed by
    // these strings.
    const std::string name = hevc ? "VideoToolbox H.265 (low latency)" : "VideoToolbox (low latency)";
    // Recorded before the refusal check, so that attempts which fail are seen too.
    s.settings_seen.push_back(st);
    if (s.open_fails[name]) return fail(std::string(hevc ? "no HEVC" : "no H.264"));
    s.opened.push_back(name);
    return EncoderBox(std::make_unique<ScriptedEncoder>(s, name, hevc, false, st));
  };
  b.software = [&s](const EncoderSettings& st) -> Result<EncoderBox> {
    s.settings_seen.push_back(st);
    if (s.open_fails["OpenH264 (software)"]) return fail(software_capture_required());
    s.opened.push_back("OpenH264 (software)");
    return EncoderBox(std::make_unique<ScriptedEncoder>(s, "OpenH264 (software)", false, true, st));
  };
  b.software_forced = forced;
  return b;
}

const EncoderSettings kSettings{1920, 1080, 60, 8000};

struct ChainCase {
  const char* name;
  local::EncoderPreference preference;
  bool forced;
  bool allow_hevc;
  // Each name is set in open_fails before the choice is made.
  std::vector<std::string> fails;            // encoders that cannot be opened
  std::vector<std::string> opened;           // what opened, in order
  // Empty when the choice must succeed.
  std::optional<std::string> error;          // the choice's error
};

class Chain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(Chain, Table) {
  const auto& c = GetParam();
  Script s;
  for (const auto& f : c.fails) s.open_fails[f] = true;
  auto e = choose_encoder(kSettings, c.preference, c.allow_hevc, scripted(s, c.forced));
  // AutoHevcMissing expects just the H.264 name: H.265 is tried first but refused, and refusals
  // are not listed.
  EXPECT_EQ(s.opened, c.opened);
  if (c.error) {
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), *c.error);
  } else {
    ASSERT_TRUE(e) << e.error().to_string();
  }
}

const std::string kHevc = "VideoToolbox H.265 (low latency)";
const std::string kH264 = "VideoToolbox (low latency)";
const std::string kSoft = "OpenH264 (software)";

// Auto walks H.265, H.264, software and takes the first that opens; when all refuse, the error is
// that of the software encoder, the last tried. Hardware never ends in software: it reports
// kNoHardwareEncoder instead, also when software is forced. With allow_hevc false the walk starts
// at H.264.
INSTANTIATE_TEST_SUITE_P(
    Table, Chain,
    ::testing::Values(
        ChainCase{"Software", local::EncoderPreference::Software, false, true, {}, {kSoft}, {}},
        ChainCase{"SoftwareFails", local::EncoderPreference::Software, false, true, {kSoft}, {},
                  "software encoding needs a smaller capture"},
        ChainCase{"AutoForced", local::EncoderPreference::Auto, true, true, {}, {kSoft}, {}},
        ChainCase{"HardwareForced", local::EncoderPreference::Hardware, true, true, {}, {}, kNoHardwareEncoder},
        ChainCase{"AutoHevc", local::EncoderPreference::Auto, false, true, {}, {kHevc}, {}},
        ChainCase{"AutoNoHevc", local::EncoderPreference::Auto, false, false, {}, {kH264}, {}},
        ChainCase{"AutoHevcMissing", local::EncoderPreference::Auto, false, true, {kHevc}, {kH264}, {}},
        ChainCase{"AutoNoHardware", local::EncoderPreference::Auto, false, true, {kHevc, kH264}, {kSoft}, {}},
        ChainCase{"AutoNothing", local::EncoderPreference::Auto, false, true, {kHevc, kH264, kSoft}, {},
                  "software encoding needs a smaller capture"},
        ChainCase{"HardwareNoHardware", local::EncoderPreference::Hardware, false, true, {kHevc, kH264}, {},
                  kNoHardwareEncoder},
        ChainCase{"HardwareH264", local::EncoderPreference::Hardware, false, false, {}, {kH264}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Carries no pixels, because the scripted encoder reads nothing but the capture instant.
capture::CapturedFrame frame() {
  capture::CapturedFrame f;
  f.width = 1920;
  f.height = 1080;
  f.seq = 1;
  return f;
}

// The caller asks for a delta, yet the one recorded encode is "VideoToolbox (low latency) key". A
// new encoder shares no reference pictures with the old one, so its stream has to start with a
// keyframe, and the picture that failed is not lost.
TEST(Fallback, FailingHevcIsReplacedAndTheSamePictureComesBackAsKeyframe) {
  Script s;
  s.encode_fails[kHevc] = 1;
  auto e = choose_encoder(kSettings, local::EncoderPreference::Auto, true, scripted(s));
  ASSERT_TRUE(e);
  auto out = (*e)->encode(frame(), false);
  ASSERT_TRUE(out && *out);
  EXPECT_TRUE((*out)->keyframe);
  EXPECT_EQ(s.encoded, (std::vector<std::string>{kH264 + " key"}));
  EXPECT_EQ((*e)->name(), kH264);
  EXPECT_EQ(s.settings_seen.back(), kSettings);
  // The replacement is itself a fallback to software.
  s.encode_fails[kH264] = 1;
  ASSERT_TRUE((*e)->encode(frame(), false));
  EXPECT_EQ((*e)->name(), kSoft);
  // The last of the chain passes its failures through.
  s.encode_fails[kSoft] = 1;
  out = (*e)->encode(frame(), false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "OpenH264 (software) broke");
}

// The software encoder must be opened with 6000, the rate set later, and not with the 8000 of
// kSettings.
TEST(Fallback, BitrateCarriesOver) {
  Script s;
  auto e = choose_encoder(kSettings, local::EncoderPreference::Auto, false, scripted(s));
  ASSERT_TRUE(e);
  ASSERT_TRUE((*e)->set_bitrate(6000));
  s.encode_fails[kH264] = 1;
  ASSERT_TRUE((*e)->encode(frame(), false));
  EXPECT_EQ(s.settings_seen.back().bitrate_kbps, 6000u);
  EXPECT_TRUE((*e)->is_software());
}

// The caller gets the stall error although the switch has already succeeded, so an error from poll
// does not mean that the encoder is finished.
TEST(Fallback, PollFailureSwitchesAndReportsTheFirstError) {
  Script s;
  auto e = choose_encoder(kSettings, local::EncoderPreference::Auto, false, scripted(s));
  s.poll_fails[kH264] = 1;
  auto out = (*e)->poll();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "VideoToolbox (low latency) stalled");
  EXPECT_EQ((*e)->name(), kSoft);
}

// The caller sees why the replacement could not open, not the "broke" error that caused the
// switch. The H.264 encoder stays in place afterwards.
TEST(Fallback, ReplacementThatCannotOpenReturnsItsError) {
  Script s;
  s.encode_fails[kH264] = 1;
  s.open_fails[kSoft] = true;
  auto e = choose_encoder(kSettings, local::EncoderPreference::Auto, false, scripted(s));
  auto out = (*e)->encode(frame(), false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "software encoding needs a smaller capture");
  // The switch happens at most once: the next failure passes through.
  s.encode_fails[kH264] = 1;
  // Software still refuses to open, so a second attempt to switch would give the "smaller capture"
  // error again; "broke" shows that none was made.
  out = (*e)->encode(frame(), false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "VideoToolbox (low latency) broke");
}

TEST(Encoders, BackendNames) {
  EXPECT_EQ(backend_names(), (std::vector<std::string>{"VideoToolbox H.265 (hardware)", "VideoToolbox (hardware)",
                                                       "OpenH264 (software)"}));
}

TEST(Encoders, SoftwareForcedByAnEmptyVariable) {
  ::setenv("QUILLSTONE_SOFTWARE_ENCODER", "", 1);
  // The environment is read anew on each call: the second call, after the variable is removed,
  // gives false. Removing it also keeps later tests in this process unaffected.
  EXPECT_TRUE(default_backends().software_forced);
  ::unsetenv("QUILLSTONE_SOFTWARE_ENCODER");
  EXPECT_FALSE(default_backends().software_forced);
}

// ---- OpenH264 set-up ----------------------------------------------------------

struct FitCase {
  std::uint32_t w, h;
  bool opens;
};
class SoftwareFit : public ::testing::TestWithParam<FitCase> {};
TEST_P(SoftwareFit, Table) {
  // Frame rate and bitrate are fixed, so the size alone decides.
  auto e = open_software_encoder({GetParam().w, GetParam().h, 30, 4000});
  EXPECT_EQ(e.has_value(), GetParam().opens);
  if (!e) {
    // An odd width is refused with the same kind of error as a picture that is too large.
    EXPECT_TRUE(is_software_capture_required(e.error()));
  }
}
// 3840x2160 fits in either orientation, and two more pixels on either side do not. 1921x1080 is
// far smaller but has an odd width, which 4:2:0 chroma cannot halve.
INSTANTIATE_TEST_SUITE_P(Table, SoftwareFit,
                         ::testing::Values(FitCase{3840, 2160, true}, FitCase{2160, 3840, true},
                                           FitCase{3842, 2160, false}, FitCase{1921, 1080, false},
                                           FitCase{1280, 720, true}, FitCase{3840, 2162, false}),
                         [](const auto& info) {
                           return std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
                         });

TEST(OpenH264, ThreadsAndParameters) {
  // Twelve is capped at 8 and six passes unchanged; zero and negative counts give 4.
  EXPECT_EQ(software_encoder_threads(12), 8);
  EXPECT_EQ(software_encoder_threads(6), 6);
  EXPECT_EQ(software_encoder_threads(0), 4);
  EXPECT_EQ(software_encoder_threads(-1), 4);
  auto p = openh264_params(1280, 720, 30, 4000, 6);
  // Four seconds of pictures: 30 fps x 4 = 120.
  EXPECT_EQ(p.intra_period, 120u);
  EXPECT_EQ(p.target_bitrate, 4'000'000);
  // 66 is the H.264 profile_idc of Baseline.
  EXPECT_EQ(p.profile, 66);
  EXPECT_EQ(p.threads, 6);
  // A rate of 0 counts as 1 fps, so the period is 4 and not 0.
  EXPECT_EQ(openh264_params(1280, 720, 0, 4000, 6).intra_period, 4u);
  // A product that wrapped at 32 bits would read as -1000; -1 is the signed reading of one held at
  // 4,294,967,295.
  EXPECT_EQ(openh264_params(1280, 720, 30, 4'294'967'295u, 6).target_bitrate, -1);
}

TEST(OpenH264, ColourConversion) {
  const std::uint8_t white[16] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
  // I420 for 2x2 pixels: four luma bytes, then one U and one V.
  std::uint8_t yuv[6];
  bgra_to_i420(white, 8, 2, 2, yuv);
  // Video range: white is 235 and black is 16, not 255 and 0. Grey tones have both chroma values
  // at 128.
  EXPECT_EQ(yuv[0], 235);
  EXPECT_EQ(yuv[3], 235);
  const std::uint8_t black[16] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  bgra_to_i420(black, 8, 2, 2, yuv);
  EXPECT_EQ(yuv[0], 16);
  EXPECT_EQ(yuv[4], 128);
  EXPECT_EQ(yuv[5], 128);
}

TEST(OpenH264, ColourConversionReadsPaddedRows) {
  // Row 0 white, row 1 black; the 4 bytes of padding after each row are white
  // and must not be read.
  const std::uint8_t padded[24] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                   0,   0,   0,   255, 0,   0,   0,   255, 255, 255, 255, 255};
  std::uint8_t yuv[6];
  // Two pixels fill 8 of the 12 bytes in a row. Stepping by 8 would take the start of row 1 from
  // the padding and make yuv[2] 235 instead of 16.
  bgra_to_i420(padded, 12, 2, 2, yuv);
  EXPECT_EQ(yuv[0], 235);
  EXPECT_EQ(yuv[1], 235);
  EXPECT_EQ(yuv[2], 16);
  EXPECT_EQ(yuv[3], 16);
}

}  // namespace
}  // namespace qs::host::encode
