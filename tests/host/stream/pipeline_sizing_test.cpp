// The rates a video pipeline starts with: frame rate and start bitrate,
// table by table.
#include <gtest/gtest.h>

#include "transport/cc/path_state.h"
#include "host/stream/pipeline_sizing.h"

namespace qs::host::stream {
namespace {

// The result stays between 1 and the ceiling, and a ceiling of 0 counts as 1: {30, 0} gives 1, not
// 0.
TEST(PipelineSizing, FrameRate) {
  struct Case {
    std::uint32_t target, ceiling, want;
  };
  for (const Case c : {Case{0, 60, 1}, Case{30, 60, 30}, Case{120, 60, 60}, Case{30, 0, 1}, Case{0, 0, 1}})
    EXPECT_EQ(stream_fps(c.target, c.ceiling), c.want) << c.target << " " << c.ceiling;
}

TEST(PipelineSizing, StartBitrate) {
  struct Case {
    const char* name;
    RateInputs in;
    std::uint32_t ceiling, want;
  };
  // RateInputs holds the target, the transport cap, the path cap and the payload ratio in
  // permille. The ratio scales the path cap alone: 5000 × 800 / 1000 = 4000. The 500 floor wins
  // over both a low path cap and a low ceiling. The last result is 4294967295 / 100 rounded down,
  // so a huge target levels off there instead of wrapping.
  const Case cases[] = {
      {"no path and no transport cap: the target", {8000, cc::kNoCap, cc::kNoCap, 1000}, 20000, 8000},
      {"the ceiling caps", {8000, cc::kNoCap, cc::kNoCap, 1000}, 6000, 6000},
      {"a path cap of 300 still starts at 500", {8000, cc::kNoCap, 300, 1000}, 20000, 500},
      {"the path cap after the payload ratio", {8000, cc::kNoCap, 5000, 800}, 20000, 4000},
      {"the transport cap", {8000, 2500, cc::kNoCap, 1000}, 20000, 2500},
      {"a ceiling below 500 counts as 500", {8000, cc::kNoCap, cc::kNoCap, 1000}, 100, 500},
      {"a huge target saturates", {50000000, cc::kNoCap, cc::kNoCap, 1000}, 4294967295u, 42949672},
  };
  for (const Case& c : cases) EXPECT_EQ(start_bitrate_kbps(c.in, c.ceiling), c.want) << c.name;
}

}  // namespace
}  // namespace qs::host::stream
