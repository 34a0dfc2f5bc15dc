// The shell's session status and statistics, the window geometry with the
// host's layout match, and the toolbar's reveal and pull-tab, driven by
// transcripts on the virtual clock and by tables of cases.
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>

#include "tests/support/case_name.h"
#include "tests/support/shell_transcript.h"
#include "viewer/media/decode_output.h"
#include "viewer/media/gamepads.h"
#include "viewer/session/smoothness.h"
#include "viewer/shell/overlay.h"
#include "viewer/shell/shell.h"
#include "viewer/shell/view_transform.h"

namespace qs::viewer::shell {
namespace {

using test::ShellTranscript;
using test::TranscriptOptions;

struct FeatureCase {
  std::string name;
  TranscriptOptions options;
  std::string script;
  std::string golden;
};
std::string describe(const FeatureCase& c) { return c.name; }

TranscriptOptions with(std::string_view settings, bool full_posts = false) {
  TranscriptOptions o;
  o.settings = protocol::JsonValue::parse(settings);
  o.full_posts = full_posts;
  return o;
}

TranscriptOptions stalled(double days, std::string_view settings = "{}") {
  TranscriptOptions o = with(settings);
  o.h265_stalled_at = static_cast<std::uint64_t>(1'700'000'000'000.0 - days * 86'400'000.0);
  return o;
}

TranscriptOptions on_linux(bool full_posts = true) {
  TranscriptOptions o;
  o.platform = "linux";
  o.full_posts = full_posts;
  return o;
}

std::vector<FeatureCase> feature_cases();

class Features : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(Features, MatchesGolden) {
  const FeatureCase& c = GetParam();
  smoothness::minute().reset();
  decode_output::reset_timing();
  ShellTranscript t(c.options);
  const std::string got = t.run(c.script);
  if (std::getenv("QS_PRINT_TRANSCRIPTS")) std::cout << "=== " << c.name << "\n" << got;
  EXPECT_EQ(got, c.golden);
}

INSTANTIATE_TEST_SUITE_P(Goldens, Features, ::testing::ValuesIn(feature_cases()), test::DescribedName{});

#include "shell_features.inc"

}  // namespace
}  // namespace qs::viewer::shell
