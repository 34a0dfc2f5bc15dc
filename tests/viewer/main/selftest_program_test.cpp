// `quillstone-client --selftest-decode FILE` as a process on the Linux
// decoders, with stream files from the host's encoders: every access unit
// comes out of both decoding paths; the extension decides the codec, so an
// H.265 stream named as H.264 (one access unit when cut as H.264) fails the
// self-test, and so does a computer without a hardware decoder, whose
// window path refuses every frame.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/linux/video_decoder.h"
#include "tests/support/case_name.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"
#include "tests/viewer/media/host_stream.h"

namespace qs {
namespace {

struct Case {
  const char* name;
  test::HostEncoder encoder;
  const char* file;
  int status;
  std::string out;
  std::string err;
  int frames = 12;  // 0: an empty file; -1: no file at all
  // False: this computer has no hardware decoder, so the window path
  // (which asks for one and has no display layer without a window)
  // refuses every frame.
  bool hardware_decoder = true;
};

class SelftestProgram : public ::testing::TestWithParam<Case> {};

TEST_P(SelftestProgram, Runs) {
  const Case& c = GetParam();
  TempFolder home;
  std::string bytes;
  if (c.frames > 0) {
    auto stream = test::encode_stream(c.encoder, 320, 180, c.frames);
    ASSERT_TRUE(stream) << stream.error().to_string();
    for (const auto& f : *stream) bytes.append(f.annex_b.begin(), f.annex_b.end());
  }
  const std::string path = home.path(c.file);
  if (c.frames >= 0) write_file(path, bytes);
  std::map<std::string, std::optional<std::string>> env{{"HOME", home.root()}, {"NO_COLOR", "1"}};
  env[platform::linux_impl::kNoHardwareDecoderVariable] =
      c.hardware_decoder ? std::nullopt : std::optional<std::string>("1");
  auto r = run_program(QS_CLIENT_PROGRAM, {"--selftest-decode", path}, env);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);
  EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SelftestProgram,
    ::testing::Values(
        Case{"h264", test::HostEncoder::openh264, "a.h264", 0,
             "access units 12 \u00b7 decoded by VideoToolbox 12 \u00b7 window path: delivered 12, refused 0\n", ""},
        Case{"x264 without extension", test::HostEncoder::x264, "stream", 0,
             "access units 12 \u00b7 decoded by VideoToolbox 12 \u00b7 window path: delivered 12, refused 0\n", ""},
        Case{"h265 in capitals", test::HostEncoder::x265, "a.HEVC", 0,
             "H.265 access units 12 \u00b7 window path: delivered 12, refused 0\n", ""},
        Case{"h265 named as h264", test::HostEncoder::x265, "a.hevc1", 1,
             "access units 1 \u00b7 decoded by VideoToolbox 0 \u00b7 window path: delivered 0, refused 1\n",
             "Error: not every frame decoded\n"},
        Case{"h265 named 265 takes the h264 path", test::HostEncoder::x265, "a.265", 1,
             "access units 1 \u00b7 decoded by VideoToolbox 0 \u00b7 window path: delivered 0, refused 1\n",
             "Error: not every frame decoded\n"},
        Case{"empty h264 file", test::HostEncoder::openh264, "empty.h264", 0,
             "access units 0 \u00b7 decoded by VideoToolbox 0 \u00b7 window path: delivered 0, refused 0\n", "", 0},
        Case{"empty h265 file", test::HostEncoder::x265, "empty.h265", 0,
             "H.265 access units 0 \u00b7 window path: delivered 0, refused 0\n", "", 0},
        Case{"missing file", test::HostEncoder::openh264, "missing.h264", 1, "", "Error: No such file or directory\n", -1},
        Case{"h264 without a hardware decoder", test::HostEncoder::x264, "a.h264", 1,
             "access units 12 \u00b7 decoded by VideoToolbox 12 \u00b7 window path: delivered 0, refused 12\n",
             "Error: the window's decoder did not deliver every frame\n", 12, false},
        Case{"h265 without a hardware decoder", test::HostEncoder::x265, "a.h265", 1,
             "H.265 access units 12 \u00b7 window path: delivered 0, refused 12\n",
             "Error: the window's decoder did not deliver every frame\n", 12, false}),
    [](const auto& info) { return test::case_name(info.index, info.param.name); });

}  // namespace
}  // namespace qs
