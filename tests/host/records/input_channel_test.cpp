/*
 * Passes JSON texts to read_motion and checks which become a Motion and which are refused.
 * Accepted texts are compared with the expected values, in array and object form; refused ones
 * mostly with the exact error message, so a reworded message fails here.
 */
#include "host/records/input_channel.h"

#include <gtest/gtest.h>

#include "read_helpers.h"

namespace qs::input {
namespace {

using testing_records::error_of;

TEST(MotionChannel, Readings) {
  EXPECT_EQ(*read_motion(R"([5,1,"relative",-3.5,12])"), (Motion{5, 1, PointerMode::Relative, -3.5, 12.0}));
  // Keys may come in any order, the unknown key `t` is skipped, and a newline after the object is
  // allowed.
  EXPECT_EQ(*read_motion(R"({"epoch":3,"mode":"absolute","seq":2,"t":"motion","x":0.5,"y":0.25})" "\n"),
            (Motion{3, 2, PointerMode::Absolute, 0.5, 0.25}));
  EXPECT_EQ(read_motion(R"({"epoch":0,"seq":0,"mode":"absolute","x":1,"y":0})")->x, 1.0);
  EXPECT_EQ(read_motion(R"({"epoch":1,"seq":1,"mode":{"relative":null},"x":0,"y":0})")->mode, PointerMode::Relative);
  // This is 2^64 - 1. A reader that went through a double would round it and lose the exact value.
  EXPECT_EQ(read_motion(R"({"epoch":18446744073709551615,"seq":1,"mode":"absolute","x":0,"y":0})")->epoch,
            18446744073709551615u);
}

TEST(MotionChannel, Refusals) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: any error
  };
  // The first object lacks both `epoch` and `x`, and the error names `epoch`. Whole numbers are
  // fine for coordinates, but 1.0 is refused as an epoch, and a repeated key is an error instead
  // of the last one winning.
  const Case cases[] = {
      {R"([5,1,"relative",-3.5])", "invalid length 4, expected struct Motion with 5 elements"},
      {R"([5,1,"relative",-3.5,12,0])", "trailing characters"},
      {R"({"seq":1,"mode":"absolute","y":0})", "missing field `epoch`"},
      {R"({"epoch":1,"mode":"absolute","x":0,"y":0})", "missing field `seq`"},
      {R"({"epoch":1,"seq":1,"mode":"Absolute","x":0,"y":0})",
       "unknown variant `Absolute`, expected `absolute` or `relative`"},
      {R"({"epoch":1,"seq":1,"mode":"absolute","x":"0.5","y":0})", "invalid type: string \"0.5\", expected f64"},
      {R"({"epoch":1,"seq":1,"mode":"absolute","x":null,"y":0})", "invalid type: null, expected f64"},
      {R"({"epoch":1.0,"seq":1,"mode":"absolute","x":0,"y":0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"epoch":-1,"seq":1,"mode":"absolute","x":0,"y":0})", "invalid value: integer `-1`, expected u64"},
      {R"({"epoch":1,"epoch":1,"seq":1,"mode":"absolute","x":0,"y":0})", "duplicate field `epoch`"},
      {R"({"epoch":1,"seq":1,"mode":{"relative":{}},"x":0,"y":0})", nullptr},
      {R"({"epoch":1,"seq":1,"mode":{"absolute":null,"relative":null},"x":0,"y":0})", nullptr},
      {R"({"epoch":1,"seq":1,"mode":{},"x":0,"y":0})", nullptr},
      {R"({"epoch":1,"seq":1,"mode":3,"x":0,"y":0})", nullptr},
      {R"({"epoch":1,"seq":1,"mode":"absolute","x":0,"y":0} {})", "trailing characters"},
      {"7", "invalid type: integer `7`, expected struct Motion"},
  };
  for (const auto& c : cases) {
    auto r = read_motion(c.json);
    // Stops at the first text that is wrongly accepted, since there would be no error to read from
    // it.
    ASSERT_FALSE(r) << c.json;
    if (c.error) {
      EXPECT_EQ(error_of(r), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace qs::input
