// Captured motion from the window's deltas and the devices' raw deltas: the
// raw directions learned from both sums (beyond 40 window points and 8 raw
// ones per axis), kept in the user defaults, and the window's deltas
// dropped while the raw path delivers.
#include "platform/raw_motion.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/fake/user_defaults.h"

namespace qs::platform {
namespace {

// Steps: "w DX DY" a window delta, "r DX DY" a raw delta, "t MS" time
// passing; each delta's outcome is "DX DY" or "-".
std::vector<std::string> play_motion(RawMotion& motion, VirtualClock& clock, const std::vector<std::string>& steps) {
  std::vector<std::string> out;
  for (const std::string& step : steps) {
    std::istringstream in(step);
    char kind = 0;
    double a = 0, b = 0;
    in >> kind >> a >> b;
    if (kind == 't') {
      clock.advance(std::chrono::milliseconds(static_cast<int>(a)));
      continue;
    }
    const auto d = kind == 'w' ? motion.window_delta(a, b) : motion.raw_delta(a, b);
    out.push_back(d ? fmt::format("{} {}", d->first, d->second) : "-");
  }
  return out;
}

struct MotionCase {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> sent;
  double sign_x, sign_y;
};

TEST(RawMotion, LearnsTheDirectionsAndPrefersTheRawPath) {
  const std::vector<MotionCase> cases = {
      {"raw motion waits for the directions; window motion goes meanwhile",
       {"r 5 5", "w 3 -2", "w 0 0"},
       {"-", "3 -2", "-"},
       0,
       0},
      {"same direction on x, opposite on y",
       {"r 5 -5", "r 5 -5", "w 25 25", "w 25 25", "t 300", "r 2 3"},
       {"-", "-", "25 25", "-", "2 -3"},  // the learning move itself is the raw path's
       1,
       -1},
      {"the sums must exceed both bounds",
       {"r 8 9", "w 40 41", "t 300", "w 1 0"},
       {"-", "40 41", "1 0"},
       0,
       1},
      {"an axis learned alone keeps the other unlearned",
       {"r -9 0", "w -41 0", "r 4 4"},
       {"-", "-41 0", "-"},
       1,
       0},
      {"the window's deltas drop while raw deltas came within 250 ms",
       {"r 9 9", "w 41 41", "w 1 1", "t 249", "w 1 1", "t 1", "w 1 1", "r 0 0", "w 2 2"},
       {"-", "-", "-", "-", "1 1", "-", "-"},
       1,
       1},
  };
  for (const MotionCase& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    fake::MemoryDefaults defaults;
    RawMotion motion(&defaults, clock);
    EXPECT_EQ(play_motion(motion, clock, c.steps), c.sent);
    EXPECT_EQ(motion.sign_x(), c.sign_x);
    EXPECT_EQ(motion.sign_y(), c.sign_y);
    const bool learned = c.sign_x != 0 && c.sign_y != 0;
    EXPECT_EQ(defaults.get(RawMotion::kSignXKey),
              learned ? std::optional<DefaultsValue>(c.sign_x) : std::optional<DefaultsValue>());
    EXPECT_EQ(defaults.get(RawMotion::kSignYKey),
              learned ? std::optional<DefaultsValue>(c.sign_y) : std::optional<DefaultsValue>());
  }
}

// Signs kept from an earlier run apply at once; anything but 1 or -1 is
// not learned.
TEST(RawMotion, StoredSignsApplyFromTheStart) {
  const struct {
    std::optional<DefaultsValue> x, y;
    const char* sent;
  } cases[] = {
      {-1.0, 1.0, "-2 3"},
      {1.0, 1.0, "2 3"},
      {0.5, 1.0, "-"},
      {std::string("1"), 1.0, "-"},
      {true, -1.0, "-"},
      {std::nullopt, -1.0, "-"},
  };
  for (const auto& c : cases) {
    VirtualClock clock;
    fake::MemoryDefaults defaults;
    if (c.x) {
      ASSERT_TRUE(defaults.set(RawMotion::kSignXKey, *c.x));
    }
    if (c.y) {
      ASSERT_TRUE(defaults.set(RawMotion::kSignYKey, *c.y));
    }
    RawMotion motion(&defaults, clock);
    EXPECT_EQ(play_motion(motion, clock, {"r 2 3"}), std::vector<std::string>{c.sent});
  }
}

// Signs that could not be saved still serve this run; without defaults
// they are never saved.
TEST(RawMotion, UnsavedSignsServeThisRun) {
  VirtualClock clock;
  fake::MemoryDefaults defaults;
  defaults.fail_writes = true;
  RawMotion motion(&defaults, clock);
  EXPECT_EQ(play_motion(motion, clock, {"r -9 -9", "w 41 41", "r 1 2"}),
            (std::vector<std::string>{"-", "-", "-1 -2"}));
  EXPECT_FALSE(defaults.get(RawMotion::kSignXKey));

  RawMotion alone(nullptr, clock);
  EXPECT_EQ(play_motion(alone, clock, {"r 9 9", "w 41 41", "r 1 2"}), (std::vector<std::string>{"-", "-", "1 2"}));
}

}  // namespace
}  // namespace qs::platform
