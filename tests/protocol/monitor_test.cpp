// Monitor records and lists: defaults, the whole-number rule of `scale`,
// the array form, the list writer that serves as an object member.
#include "protocol/monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocol/control.h"
#include "tests/protocol/wire_test_util.h"

namespace qs::protocol {
namespace {

using testing::Case;
using testing::error_of;
using testing::without_position;

// Wraps the list member in an object of its own. `first` starts as true, so no comma is written
// before "list", and an empty span gives {"list":[]}.
std::string list_text(std::span<const MonitorInfo> list) {
  std::string out = "{";
  bool first = true;
  MonitorInfo::serialize(out, first, "list", list);
  out += "}";
  return out;
}

// Compares the message without its position, so the table rows need no column numbers. If the text
// reads after all, error_of records a test failure and returns an empty string.
std::string list_error(std::string_view text) { return without_position(error_of(read_monitor_list(text))); }

const MonitorInfo kMain{0, "Display 1", 2880, 1800, 0, 0, 2.0, true};

// The input leaves out `x`, `y`, `scale` and `primary` and carries an unknown `refresh`. The
// reader fills in 0, 0, 1.0 and false and drops the unknown member, while the writer puts out all
// eight members even when they hold their defaults.
TEST(MonitorInfo, WritesTheExampleAndAllMembersAlways) {
  EXPECT_EQ(to_compact(kMain),
            R"({"index":0,"name":"Display 1","width":2880,"height":1800,"x":0,"y":0,"scale":2,"primary":true})");
  auto r = read_monitor_list(R"([{"index":1,"name":"Display 2","width":1920,"height":1080,"refresh":60}])");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front(), (MonitorInfo{1, "Display 2", 1920, 1080, 0, 0, 1.0, false}));
  EXPECT_EQ(list_text(*r),
            R"({"list":[{"index":1,"name":"Display 2","width":1920,"height":1080,"x":0,"y":0,"scale":1,"primary":false}]})");
}

TEST(MonitorInfo, ListWriterIsOneMemberOfAnObject) {
  std::string out = R"({"type":"displays")";
  // False because `out` already holds the "type" member, so the writer must put a comma before
  // "list". With true, the two members would run together and the text would not be JSON.
  bool first = false;
  MonitorInfo left{1, "Display 2", 1920, 1080, -1920, -120, 1.5, false};
  MonitorInfo::serialize(out, first, "list", std::vector<MonitorInfo>{kMain, left});
  out += "}";
  EXPECT_EQ(out,
            R"({"type":"displays","list":[{"index":0,"name":"Display 1","width":2880,"height":1800,"x":0,"y":0,"scale":2,"primary":true},)"
            R"({"index":1,"name":"Display 2","width":1920,"height":1080,"x":-1920,"y":-120,"scale":1.5,"primary":false}]})");
  EXPECT_EQ(list_text({}), R"({"list":[]})");
  // The `monitors` message writes the same list.
  EXPECT_EQ(to_compact(ControlMessage(ControlMessage::Monitors{{kMain, left}})),
            R"({"type":"monitors")" + out.substr(std::string(R"({"type":"displays")").size()));
}

TEST(MonitorInfo, ScaleFollowsTheWholeNumberRule) {
  struct Row {
    double scale;
    std::string_view text;
  };
  // Whole values up to 999999999 are written without a fraction, and 1e9 already gets ".0".
  // Negative zero loses its sign. The comma that ends each expected text is part of the check:
  // without it, `"scale":2` would also match 2.5.
  const Row rows[] = {
      {2.0, R"("scale":2,)"},
      {1.5, R"("scale":1.5,)"},
      {-0.0, R"("scale":0,)"},
      {999999999.0, R"("scale":999999999,)"},
      {1e9, R"("scale":1000000000.0,)"},
      {std::numeric_limits<double>::infinity(), R"("scale":null,)"},
      {std::numeric_limits<double>::quiet_NaN(), R"("scale":null,)"},
  };
  for (const auto& r : rows) {
    MonitorInfo m = kMain;
    m.scale = r.scale;
    std::string text = to_compact(m);
    EXPECT_NE(text.find(r.text), std::string::npos) << text;
    auto back = read_text<MonitorInfo>(text);
    // Infinity and NaN are written as null, which the f64 reader refuses, so such a record can be
    // written but not read back. The -0.0 row comes back as 0 and still passes, since the two
    // compare equal.
    if (std::isfinite(r.scale)) {
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(back->scale, r.scale);
      EXPECT_EQ(*read_value<MonitorInfo>(to_value(m)), m);
    } else {
      EXPECT_EQ(without_position(error_of(back)), "invalid type: null, expected f64");
    }
  }
}

TEST(MonitorInfo, ReadsRecordsAndListsByTheRecordRules) {
  // Integer fields refuse a number written with a fraction, even a whole one such as 1920.0, and
  // 2147483648 is one past the largest i32. The array form has two length errors: too few elements
  // name the struct, too many name only the count. One bad record fails the whole list, as the row
  // with "E" shows.
  const Case cases[] = {
      {R"([{"index":0,"name":"D","width":1,"height":1,"primary":1}])", "invalid type: integer `1`, expected a boolean"},
      {R"([{"index":0,"name":"D","width":-1,"height":1}])", "invalid value: integer `-1`, expected u32"},
      {R"([{"index":0,"name":"D","width":1920.0,"height":1}])", "invalid type: floating point `1920.0`, expected u32"},
      {R"([{"index":0,"name":"D","width":1,"height":1,"x":2147483648}])", "invalid value: integer `2147483648`, expected i32"},
      {R"([{"index":0,"name":"D","width":1,"height":1,"y":2.0}])", "invalid type: floating point `2.0`, expected i32"},
      {R"([{"index":0,"name":"D","width":1,"height":1,"x":null}])", "invalid type: null, expected i32"},
      {R"([{"index":0,"name":"D","width":1,"height":1,"scale":null}])", "invalid type: null, expected f64"},
      {R"([{"index":0,"name":null,"width":1,"height":1}])", "invalid type: null, expected a string"},
      {R"([{"width":1,"height":1}])", "missing field `index`"},
      {R"([{"index":0,"name":"D","width":1,"height":1,"x":1,"x":1}])", "duplicate field `x`"},
      {R"([[0,"Display 1",2880]])", "invalid length 3, expected struct MonitorInfo with 8 elements"},
      {R"([[0,"Display 1",2880,1800,0,0,1,false,9]])", "invalid length 9, expected 8 elements in sequence"},
      {R"([{"index":0,"name":"D","width":1,"height":1},{"index":1,"name":"E","width":1}])", "missing field `height`"},
      {R"(["Display 1"])", "invalid type: string \"Display 1\", expected struct MonitorInfo"},
      {R"({"list":[]})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(list_error(c.input), c.expect) << c.input;

  // Elements may be left off the end of the array form once `height` is given. Four elements leave
  // the last four fields at their defaults; seven leave only `primary`. That is why the
  // three-element row above fails.
  auto arrays = read_monitor_list(R"([[0,"Display 1",2880,1800],[1,"Display 2",1920,1080,-1920,5,1.5]])");
  ASSERT_TRUE(arrays.has_value()) << arrays.error().to_string();
  EXPECT_EQ(arrays->at(0), (MonitorInfo{0, "Display 1", 2880, 1800, 0, 0, 1.0, false}));
  EXPECT_EQ(arrays->at(1), (MonitorInfo{1, "Display 2", 1920, 1080, -1920, 5, 1.5, false}));
  auto empty = read_monitor_list(" [] ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(MonitorInfo, ListsReadBackFromBothForms) {
  // The second record holds what a writer could spoil: letters outside ASCII, quotes to be
  // escaped, a negative `x` and a fractional scale.
  std::vector<MonitorInfo> list{kMain, MonitorInfo{7, "Ünïcode \"name\"", 1, 2, -5, 3, 0.75, false}};
  std::string text = to_compact(list);
  auto back = read_monitor_list(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, list);
  JsonValue v = to_value(list);
  // The whole-number rule holds in the value form too: 2.0 is stored as an integer, not as a
  // floating-point number that happens to be whole.
  EXPECT_TRUE(v[0]["scale"].is_number_integer());
  // The value form prints its keys sorted, unlike the text writer, which starts with `index` and
  // `name`.
  EXPECT_EQ(print_value(v[0]),
            R"({"height":1800,"index":0,"name":"Display 1","primary":true,"scale":2,"width":2880,"x":0,"y":0})");
  auto from_value = monitor_list_from_value(v);
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(*from_value, list);
}

}  // namespace
}  // namespace qs::protocol
