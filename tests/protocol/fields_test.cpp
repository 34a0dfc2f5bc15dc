// What callers check before sending or logging a message: all numbers
// finite, the peer-supplied texts, and their escaping for log lines.
#include "protocol/fields.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/control.h"
#include "protocol/input.h"
#include "protocol/log_text.h"
#include "protocol/signal.h"

namespace qs::protocol {
namespace {

// Not-a-number compares unequal even to itself, so the tests below check predicates or clamped
// results instead of comparing with it.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The other shapes a declared type can have: an untagged union of records,
// and an enumeration whose kinds carry a flag or a list of pairs.
struct Spot {
  double x = 0;
  static constexpr auto json_shape() { return shape::record("Spot", shape::required("x", &Spot::x)); }
};
struct Note {
  std::string text;
  static constexpr auto json_shape() { return shape::record("Note", shape::required("text", &Note::text)); }
};
// The inherited constructors let a Spot or Note convert directly. Unlike Levels, the shape gives
// no names for its kinds.
struct SpotOrNote : std::variant<Spot, Note> {
  using variant::variant;
  static constexpr auto json_shape() { return shape::untagged<SpotOrNote>("SpotOrNote"); }
};
// The names pair with the alternatives by position: Mute holds the flag, Volume the list.
struct Levels : std::variant<bool, std::vector<std::pair<std::string, float>>> {
  using variant::variant;
  static constexpr auto json_shape() { return shape::newtype_enum<Levels>("Levels", {"Mute", "Volume"}); }
};

TEST(Fields, AllFiniteLooksThroughEveryNumber) {
  EXPECT_TRUE(all_finite(ControlMessage(ControlMessage::Pong{81.5})));
  EXPECT_FALSE(all_finite(ControlMessage(ControlMessage::Pong{kNaN})));
  EXPECT_FALSE(all_finite(ControlMessage(ControlMessage::InputAck{1, 2, kInf})));
  // An absent optional counts as finite; the next line changes only the last value, to negative
  // infinity, and is refused.
  EXPECT_TRUE(all_finite(ControlMessage(ControlMessage::HostVideo{1, std::nullopt, 2, {}, {}, {}, {}, {}, {}})));
  EXPECT_FALSE(all_finite(ControlMessage(ControlMessage::HostVideo{1, std::nullopt, 2, {}, {}, {}, {}, {}, -kInf})));
  // Inside a list of records.
  ControlMessage::Monitors monitors{{MonitorInfo{0, "D", 1, 1, 0, 0, 2.0, true}, MonitorInfo{1, "E", 1, 1, 0, 0, kInf, false}}};
  // Only the second entry is infinite, so a check that stopped after the first would wrongly pass.
  EXPECT_FALSE(all_finite(ControlMessage(monitors)));
  // Resetting this one field makes the message pass, which shows that it alone caused the refusal.
  monitors.list[1].scale = 1;
  EXPECT_TRUE(all_finite(ControlMessage(monitors)));
  // 32-bit controller values, and nested records of a signal message.
  EXPECT_FALSE(all_finite(InputMessage(InputMessage::Gamepad{0, {0.5f, std::numeric_limits<float>::infinity()}, {}, {}})));
  EXPECT_TRUE(all_finite(InputMessage(InputMessage::Gamepad{0, {0.5f}, {-1}, "ps"})));
  // The NaN sits in the display record inside the capabilities, which Hello carries in turn, so
  // the walk must go down through both.
  ViewerCapabilities caps{60, 1080, {}, "", true, ViewerDisplay{1, 1, kNaN, 60}, std::nullopt};
  EXPECT_FALSE(all_finite(SignalMessage(SignalMessage::Hello{"viewer", "s", caps})));
  EXPECT_TRUE(all_finite(SignalMessage(SignalMessage::Bye{"viewer", "s"})));
  // Through untagged unions, enumerations with values, and pairs.
  EXPECT_FALSE(all_finite(SpotOrNote(Spot{kNaN})));
  EXPECT_TRUE(all_finite(SpotOrNote(Spot{0.5})));
  EXPECT_FALSE(all_finite(Levels(std::vector<std::pair<std::string, float>>{{"a", 0.5f}, {"b", -std::numeric_limits<float>::infinity()}})));
  EXPECT_TRUE(all_finite(Levels(std::vector<std::pair<std::string, float>>{{"a", 0.5f}})));
  // A flag holds no number, so there is nothing to refuse.
  EXPECT_TRUE(all_finite(Levels(true)));
}

// Infinity becomes zero too, not some large finite value, so a result is either the unchanged
// input or 0.
TEST(Fields, FiniteNonNegativeClampsMeasuredIntervals) {
  EXPECT_EQ(finite_non_negative(2.5), 2.5);
  EXPECT_EQ(finite_non_negative(-3), 0.0);
  EXPECT_EQ(finite_non_negative(kNaN), 0.0);
  EXPECT_EQ(finite_non_negative(kInf), 0.0);
  // Negative zero equals zero, so an equality check couldn't tell them apart; the sign bit can.
  EXPECT_FALSE(std::signbit(finite_non_negative(-0.0)));
  // Both measurements become 0 here, so an acknowledgement built from bad readings still passes
  // the finite check.
  ControlMessage ack = ControlMessage::InputAck{5, finite_non_negative(kNaN), finite_non_negative(-1)};
  EXPECT_TRUE(all_finite(ack));
}

// Texts are compared as an ordered list of key and text, so a changed visiting order fails as well
// as a missing entry.
TEST(Fields, ForEachTextNamesEveryPresentText) {
  std::vector<std::pair<std::string, std::string>> seen;
  // Each pair is stored as owned strings, so the views need not outlive the callback.
  auto collect = [&](std::string_view key, std::string_view text) { seen.emplace_back(key, text); };

  // The absent optional and the number 0 produce no call, which leaves four entries.
  for_each_text(SignalMessage(SignalMessage::Ice{"viewer", "s1", IceCandidateInit{"candidate:1", std::nullopt, 0, "uf"}}),
                collect);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"from", "viewer"}, {"sessionId", "s1"}, {"candidate", "candidate:1"}, {"usernameFragment", "uf"}}));

  seen.clear();
  // Each record in the list reports its own field key, so name appears twice.
  for_each_text(ControlMessage(ControlMessage::Monitors{{MonitorInfo{0, "Display 1", 1, 1, 0, 0, 1, true},
                                                         MonitorInfo{1, "Display 2", 1, 1, 0, 0, 1, false}}}),
                collect);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"name", "Display 1"}, {"name", "Display 2"}}));

  seen.clear();
  // Plain strings in a list have no key of their own, so each is reported under the key of the
  // list.
  for_each_text(ViewerCapabilities{1, 1, {"video/H264", "video/H265"}, "ua", false, {}, {}}, collect);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"codecs", "video/H264"}, {"codecs", "video/H265"}, {"userAgent", "ua"}}));

  seen.clear();
  for_each_text(InputMessage(InputMessage::Probe{1}), collect);
  EXPECT_TRUE(seen.empty());

  seen.clear();
  // The list isn't cleared between these two calls, so it holds the note's text first and then the
  // one from the pair.
  for_each_text(SpotOrNote(Note{"peer text"}), collect);
  for_each_text(Levels(std::vector<std::pair<std::string, float>>{{"left", 1.0f}}), collect);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"text", "peer text"}, {"", "left"}}));
}

TEST(LogText, EscapesWhatCouldForgeOrGarbleALogLine) {
  struct Row {
    // Views carry a length, so a row can hold a zero byte; that row passes 5 explicitly because
    // converting the bare literal would stop at the zero.
    std::string_view in;
    std::string_view out;
  };
  // Doubling the backslash keeps a typed backslash and n distinct from an escaped newline. Valid
  // but line-breaking characters are shown by code point: bytes c2 85 decode to (2 << 6) | 5 =
  // 0x85. Bytes that aren't valid UTF-8 are shown one by one, including overlong forms such as c0
  // af and encoded surrogates such as ed a0 80, which would decode to D800. Ordinary accented
  // letters and symbols pass unchanged.
  const Row rows[] = {
      {"plain text / é ✓", "plain text / é ✓"},
      {"two\nlines\r", "two\\nlines\\r"},
      {"tab\there", "tab\\there"},
      {"back\\slash", "back\\\\slash"},
      {std::string_view("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x85 next line", "c1 \\u{0085} next line"},
      {"ls \xe2\x80\xa8 ps \xe2\x80\xa9", "ls \\u{2028} ps \\u{2029}"},
      {"bad \xff utf8 \xc3", "bad \\xff utf8 \\xc3"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
  };
  for (const auto& r : rows) EXPECT_EQ(escape_for_log(r.in), r.out) << r.in;
}

}  // namespace
}  // namespace qs::protocol
