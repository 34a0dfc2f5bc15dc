/*
 * Tests the bench command at three levels. The Bench fixture calls bench() in-process with a
 * synthetic display, a console that collects the output and replaceable sound functions. The
 * picture tests call save_bench_picture() alone, for its scaling, file mode and behaviour on
 * failure. BenchProgram starts the built host program with a controlled environment and checks its
 * exit status and text. Rates and times depend on the machine's load, so they are matched by
 * pattern or by a low bound, while the other lines are compared exactly.
 */
#include "host/cli/bench.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>

#include "host/capture/synthetic.h"
#include "protocol/monitor.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb.h"

namespace qs::host::cli {
namespace {

// Collects output in memory, with the two streams kept apart, and answers any prompt with an empty
// line.
class LinesConsole final : public Console {
 public:
  void out(std::string_view t) override { out_ += t; }
  void err(std::string_view t) override { err_ += t; }
  std::string read_stdin_line() override { return {}; }
  std::string out_, err_;
};

class Bench : public ::testing::Test {
 protected:
  void SetUp() override {
    // env keeps a pointer to console, which is declared first and so outlives it.
    env.console = &console;
    env.capture.synthetic = true;
    env.backends = encode::default_backends();
    // Set by hand so that the default does not decide these tests;
    // NoEncoderFailsAfterTheStreamLine turns it on.
    env.backends.software_forced = false;
  }
  Result<void> run(CliCommand::Bench o, local::EncoderPreference p = local::EncoderPreference::Auto, std::uint32_t display = 0) {
    return bench(o, display, p, env);
  }
  LinesConsole console;
  BenchEnv env;
  TempFolder dir;
};

// The bitrate is in kbit/s. One second is the shortest run that still yields rates, and the limit
// of 720 turns the 1920x1080 display into a 1280x720 stream.
CliCommand::Bench options(std::uint64_t seconds = 1) {
  CliCommand::Bench o;
  o.fps = 30;
  o.max_height = 720;
  o.bitrate = 4000;
  o.seconds = seconds;
  return o;
}

TEST_F(Bench, SyntheticDisplayInSoftware) {
  auto o = options();
  o.png = dir.path("last.png");
  ASSERT_TRUE(run(o, local::EncoderPreference::Software));
  const std::string expected_head =
      "display 0: Synthetic display 1920x1080 at (0, 0), primary\n"
      "display 0: source 1280x720, stream 1280x720\n"
      "capturing 1280x720, target 30 fps, 4000 kbit/s, encoder OpenH264 (software) (H.264)\n"
      "picture saved: " + *o.png + " (1280x720)\n"
      "active encoder: OpenH264 (software) (H.264)\n";
  // An ASSERT, because the rest is cut off by the length of this head and would mean nothing if
  // the head differed.
  ASSERT_EQ(console.out_.substr(0, expected_head.size()), expected_head) << console.out_;
  const std::string rest = console.out_.substr(expected_head.size());
  // The sound line has this text because the fixture leaves env.audio without functions.
  EXPECT_TRUE(std::regex_match(rest, std::regex("captured [0-9]+\\.[0-9] fps, encoded [0-9]+\\.[0-9] fps\n"
                                                "encode time avg [0-9]+\\.[0-9]{2} ms, worst [0-9]+\\.[0-9]{2} ms, "
                                                "output [0-9]+\\.[0-9] Mbit/s\n"
                                                "audio: no system audio source on this platform\n")))
      << rest;
  const std::string png = read_file(*o.png);
  ASSERT_GT(png.size(), 8u);
  // A PNG file starts with the byte 0x89, so the letters begin at index 1.
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

TEST_F(Bench, HardwareStandInSteady) {
  auto o = options();
  o.steady = true;
  o.fps = 10;
  // The preference is Auto here, and the hardware encoder is chosen ahead of the software one.
  ASSERT_TRUE(run(o));
  EXPECT_NE(console.out_.find("encoder VideoToolbox (low latency) (H.264)\n"), std::string::npos) << console.out_;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(console.out_, m, std::regex("encoded ([0-9]+)\\.[0-9] fps")));
  // Steady mode encodes pictures whether or not the screen changed; how many
  // a second depends on the machine's load, so only their presence is checked
  // here (rates belong to the benchmarks).
  EXPECT_GE(std::stoi(m[1]), 1);
}

TEST_F(Bench, HevcAsked) {
  auto o = options();
  o.hevc = true;
  ASSERT_TRUE(run(o));
  // (A busy machine may make the stand-in stall and the chain go on to H.264.)
  EXPECT_NE(console.out_.find("encoder VideoToolbox H.265 (low latency) (H.265)\n"), std::string::npos)
      << console.out_;
}

TEST_F(Bench, NoEncoderFailsAfterTheStreamLine) {
  // Forcing software while the preference demands hardware leaves no encoder to try.
  env.backends.software_forced = true;
  auto r = run(options(), local::EncoderPreference::Hardware);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), encode::kNoHardwareEncoder);
  // Taking everything from the last source line to the end proves that no capturing line followed
  // it.
  EXPECT_EQ(console.out_.substr(console.out_.rfind("display 0: source")),
            "display 0: source 1280x720, stream 1280x720\n");
}

TEST_F(Bench, AllDisplaysCannotBeCaptured) {
  auto r = run(options(), local::EncoderPreference::Auto, protocol::kAllDisplays);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "This host cannot stream all displays as one picture");
}

TEST_F(Bench, ZeroSecondsPrintsNoRatesOfNothing) {
  ASSERT_TRUE(run(options(0)));
  // With no time measured the rates print as 0.0 instead of being divided by zero, and the encode
  // time line, which needs at least one picture, is left out.
  EXPECT_NE(console.out_.find("captured 0.0 fps, encoded 0.0 fps\n"), std::string::npos) << console.out_;
  EXPECT_EQ(console.out_.find("encode time avg"), std::string::npos);
}

TEST_F(Bench, AudioHalf) {
  using Tally = Result<std::pair<std::uint64_t, std::uint64_t>>;
  // Returning true says that a sound source exists, so bench() goes on to call join.
  env.audio.start = [](std::uint64_t) { return true; };
  // The explicit return type matters because both layers are Results: wrapping the value in Tally
  // fills the inner one, while a bare fail(), as in the last case, lands in the outer one. Over
  // one second, 100 packets give 100.0 a second and 16000 bytes give 16000 * 8 / 1000 = 128.0
  // kbit/s.
  env.audio.join = []() -> Result<Tally> { return Tally(std::pair<std::uint64_t, std::uint64_t>{100, 16000}); };
  ASSERT_TRUE(run(options()));
  EXPECT_NE(console.out_.find("audio: 100.0 Opus packets/s, 128.0 kbit/s\n"), std::string::npos);
  // The measurement's own failure is told on the sound line; the command succeeds.
  console.out_.clear();
  env.audio.join = []() -> Result<Tally> { return Tally(fail("no device")); };
  ASSERT_TRUE(run(options()));
  EXPECT_NE(console.out_.find("audio: failed (no device)\n"), std::string::npos);
  // A measurement that ended abnormally, without a result, fails the command.
  console.out_.clear();
  env.audio.join = []() -> Result<Tally> { return fail("the sound measurement ended abnormally"); };
  auto r = run(options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "the sound measurement ended abnormally");
  EXPECT_EQ(console.out_.find("audio:"), std::string::npos) << console.out_;
  EXPECT_NE(console.out_.find("captured "), std::string::npos) << "the lines before the failure stay printed";
}

// A picture size and the size it must be saved at.
struct PngCase {
  std::uint32_t w, h, out_w, out_h;
};
class BenchPicture : public ::testing::TestWithParam<PngCase> {};
TEST_P(BenchPicture, ScaledByAWholeFactor) {
  const auto& c = GetParam();
  TempFolder dir;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(c.w) * c.h * 4, 0x40);
  capture::CapturedFrame f{capture::PackedPixels(bytes), {}, 1, c.w, c.h};
  auto saved = save_bench_picture(f, dir.path("p.png"));
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(*saved, (capture::PixelSize{c.out_w, c.out_h}));
  // Only the owner's bits are checked, since the others depend on the umask the tests run under.
  EXPECT_EQ(mode_of(dir.path("p.png")) & 0600, 0600u);
}

// The picture is created as the user's other output files are: 0666 less the
// process's umask.
TEST(BenchPictureMode, FollowsTheUmask) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(16, 0);
  capture::CapturedFrame f{capture::PackedPixels(bytes), {}, 1, 2, 2};
  // The expected mode is 0666 with the mask's bits cleared: 022 gives 0644, 077 gives 0600 and 002
  // gives 0664.
  for (const auto& [mask, mode] : std::vector<std::pair<mode_t, unsigned>>{{022, 0644}, {077, 0600}, {002, 0664}}) {
    // A new folder for each mask, because an existing file would keep the mode it was created
    // with.
    TempFolder dir;
    // The umask belongs to the whole process, so it is put back before the ASSERT below can leave
    // the test.
    const mode_t old = ::umask(mask);
    auto saved = save_bench_picture(f, dir.path("p.png"));
    ::umask(old);
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(mode_of(dir.path("p.png")), mode) << std::oct << mask;
  }
}
// The factor is the smallest whole number that brings the width to 1600 or less. 3840 / 2 is still
// 1920, so it takes 3 and gives 1280x720; 1601 takes 2 and its 800.5 is cut to 800; 3201 needs 3,
// as half of it is just over 1600. Widths up to 1600 stay as they are.
INSTANTIATE_TEST_SUITE_P(Table, BenchPicture,
                         ::testing::Values(PngCase{3840, 2160, 1280, 720}, PngCase{1600, 900, 1600, 900},
                                           PngCase{1601, 900, 800, 450}, PngCase{3200, 10, 1600, 5},
                                           PngCase{3201, 9, 1067, 3}, PngCase{640, 480, 640, 480}),
                         [](const auto& info) {
                           return std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
                         });

TEST(BenchPictureFailures, Texts) {
  TempFolder dir;
  // 16 bytes are exactly a 2x2 picture. The same bytes declared as 4x4, which needs 64, make the
  // short picture below.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(16, 0);
  capture::CapturedFrame f{capture::PackedPixels(bytes), {}, 1, 2, 2};
  auto r = save_bench_picture(f, dir.path("missing/p.png"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "cannot create " + dir.path("missing/p.png") + ": No such file or directory");
  capture::CapturedFrame short_frame{capture::PackedPixels(bytes), {}, 1, 4, 4};
  EXPECT_EQ(save_bench_picture(short_frame, dir.path("p.png")).error().to_string(), "short picture");
  capture::CapturedFrame unreadable{capture::PackedPixels(), {}, 1, 4, 4};
  EXPECT_EQ(save_bench_picture(unreadable, dir.path("p.png")).error().to_string(), "the picture could not be read");
}

// A picture that cannot be written whole leaves no partial picture and no
// other file beside it.
class BenchPictureReplace : public ::testing::Test {
 protected:
  capture::CapturedFrame noise_picture() {
    // Noise does not compress: its PNG is far larger than the size limit below.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(320u * 200 * 4);
    // A fixed seed gives the same noise on every run. The top byte is used because the low bits of
    // such a generator repeat after short periods.
    std::uint32_t x = 12345;
    for (auto& b : *bytes) {
      x = x * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(x >> 24);
    }
    return capture::CapturedFrame{capture::PackedPixels(bytes), {}, 1, 320, 200};
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.root())) out.push_back(e.path().filename());
    // directory_iterator gives no fixed order, so the names are sorted to make them comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  TempFolder dir;
};

TEST_F(BenchPictureReplace, WriteCutShortByTheFileSizeLimit) {
  const std::string target = dir.path("p.png");
  write_file(target, "earlier picture");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // Only the soft limit is lowered; the hard limit stays, so the process can raise the soft one
  // again afterwards. The noise is 320 * 200 * 4 = 256000 bytes, far beyond 4096.
  small.rlim_cur = 4096;
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = save_bench_picture(noise_picture(), target);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The limit and the signal handler apply to the whole process, so both are restored before any
  // check can end the test.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "could not write " + target + ": File too large");
  // The earlier picture is gone too: after a failed write nothing is left under the target name.
  EXPECT_EQ(names(), std::vector<std::string>{});
}

TEST_F(BenchPictureReplace, TargetIsAFolder) {
  const std::string target = dir.path("p.png");
  std::filesystem::create_directory(target);
  // A file inside shows that the failure neither empties nor removes the folder.
  write_file(target + "/inside", "kept");
  auto r = save_bench_picture(noise_picture(), target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "cannot create " + target + ": Is a directory");
  EXPECT_EQ(read_file(target + "/inside"), "kept");
  EXPECT_EQ(names(), std::vector<std::string>{"p.png"});
}

TEST_F(BenchPictureReplace, ReplacesAnEarlierPicture) {
  const std::string target = dir.path("p.png");
  write_file(target, "earlier picture");
  ASSERT_TRUE(save_bench_picture(noise_picture(), target));
  EXPECT_EQ(read_file(target).substr(1, 3), "PNG");
  // The single name also shows that no temporary file stays behind after a success.
  EXPECT_EQ(names(), std::vector<std::string>{"p.png"});
}

// The program end to end.
class BenchProgram : public ::testing::Test {
 protected:
  // Fills in defaults for the child's environment. emplace() leaves a key that is already there,
  // so values passed by the test win, and std::nullopt unsets a variable the test run may have
  // inherited. The config and home folders lie in the temporary folder, away from the user's own.
  ProgramResult run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env) {
    env.emplace("QUILLSTONE_CONFIG_DIR", dir.path("config"));
    env.emplace("HOME", dir.path("home"));
    env.emplace("QUILLSTONE_LOG", std::nullopt);
    env.emplace("QUILLSTONE_SYNTHETIC", std::nullopt);
    env.emplace("QUILLSTONE_SOFTWARE_ENCODER", std::nullopt);
    return run_program(QS_HOST_PROGRAM, args, env);
  }
  TempFolder dir;
};

TEST_F(BenchProgram, SyntheticWithABadPictureFolder) {
  auto r = run({"bench", "--seconds", "1", "--fps", "15", "--png", dir.path("nope/x.png")},
               {{"QUILLSTONE_SYNTHETIC", "1"}});
  // A picture that cannot be saved is reported in the output but does not fail the command.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("display 0: Synthetic display 1920x1080 at (0, 0), primary\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("picture not saved: cannot create " + dir.path("nope/x.png") + ": No such file or directory\n"),
            std::string::npos)
      << r.out;
  // The synthetic sound source (silence) runs through the Opus encoder.
  EXPECT_NE(r.out.find(" Opus packets/s, "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("audio: failed"), std::string::npos) << r.out;
}

TEST_F(BenchProgram, StatusShowsEncodersAndDisplays) {
  auto r = run({"status"}, {{"QUILLSTONE_SYNTHETIC", ""}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("encoders: VideoToolbox H.265 (hardware), VideoToolbox (hardware), OpenH264 (software)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("monitor 0: Synthetic display (1920x1080 at 0,0, primary)\n"), std::string::npos) << r.out;
  r = run({"status", "--json"}, {{"QUILLSTONE_SYNTHETIC", ""}});
  // The JSON form lists the same encoder names in the same order as the plain text.
  EXPECT_NE(r.out.find("\"encoderBackends\":[\"VideoToolbox H.265 (hardware)\",\"VideoToolbox (hardware)\","
                       "\"OpenH264 (software)\"]"),
            std::string::npos)
      << r.out;
}

TEST_F(BenchProgram, UnderXvfb) {
  // Here the program captures from a real X server instead of the synthetic source. Where Xvfb
  // cannot be started, the test is skipped with the reason.
  test::Xvfb xvfb("1024x768x24");
  if (xvfb.display().empty()) GTEST_SKIP() << xvfb.why();
  auto r = run({"bench", "--seconds", "1", "--fps", "10", "--max-height", "384"}, {{"DISPLAY", xvfb.display()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("display 0: Display 1 1024x768 at (0, 0), primary\n"), std::string::npos) << r.out;
  // The limit of 384 is half of 768, so the width is halved as well, from 1024 to 512.
  EXPECT_NE(r.out.find("display 0: source 1024x768, stream 512x384\n"), std::string::npos) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("encoded ([0-9]+)\\.[0-9] fps"))) << r.out;
  EXPECT_GE(std::stoi(m[1]), 1);
  r = run({"status"}, {{"DISPLAY", xvfb.display()}});
  EXPECT_NE(r.out.find("monitor 0: Display 1 (1024x768 at 0,0, primary)\n"), std::string::npos) << r.out;
}

TEST_F(BenchProgram, WithoutADisplay) {
  // status prints the missing display as one of its lines, whereas bench cannot go on without a
  // display: it exits with 1 and writes the same reason to stderr.
  auto r = run({"status"}, {{"DISPLAY", std::nullopt}});
  EXPECT_NE(r.out.find("monitors: unavailable (ScreenCaptureKit: no X display: DISPLAY is not set)\n"),
            std::string::npos)
      << r.out;
  r = run({"bench", "--seconds", "1"}, {{"DISPLAY", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: ScreenCaptureKit: no X display: DISPLAY is not set\n");
}

}  // namespace
}  // namespace qs::host::cli
