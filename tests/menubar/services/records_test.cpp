// The host-answer records: strict, all-or-nothing reading.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "menubar/services/records.h"

namespace qs::menubar {
namespace {

// Feeds literal JSON to the readers of the host's status, replies, runtime file and update lines,
// and checks what they decode and what they refuse. A reader's result is either the filled record
// or an error, so the tests assert the result first and then look at fields. Status texts are
// built by adding keys to one base object, which is left without its closing brace for that
// purpose. The last test leaves JSON aside and checks the percent calculation by itself.
const std::string kMinimal =
    R"({"version":"0.1.87-macos","apiBase":"https://api.quillstone.app","logPath":"/tmp/host.log",)"
    R"("paired":true,"signalingConfigured":true)";

// Closes the base object. A non-empty `extra` gets a comma in front, so callers pass bare pairs:
// `"viewers":2` ends up as `...true,"viewers":2}`. An empty one gives just the five keys.
std::string status_with(const std::string& extra) { return kMinimal + (extra.empty() ? "" : "," + extra) + "}"; }

TEST(HostStatusRecord, TheFiveRequiredKeysAndANullLinkDecode) {
  auto s = read_host_status(status_with(R"("link":null)"));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->version, "0.1.87-macos");
  EXPECT_TRUE(s->paired);
  // An explicit null must read the same as the keys below, which are not in the text at all.
  EXPECT_FALSE(s->link);
  EXPECT_FALSE(s->device_id);
  EXPECT_FALSE(s->viewers);
  EXPECT_FALSE(s->update);
}

TEST(HostStatusRecord, AWholeAgentAnswerDecodesAndUnknownKeysAreIgnored) {
  auto s = read_host_status(status_with(
      R"("edition":"macos","encoderBackends":["x264"],"encoderPreference":"auto","maxFps":60,"maxBitrateKbps":20000,)"
      R"("matchDisplay":false,"configPath":"/c","runtimePath":"/c/runtime-status.json","autostart":false,)"
      R"("linkConfirmationPending":false,"deviceName":"Mac","deviceId":"dev-1","accountEmail":"a@b.c",)"
      R"("accountState":"linked","link":{"state":"waiting","url":"https://x/app/link","startedAtMs":1},)"
      R"("update":{"available":true,"latest":"0.1.88-macos","current":"0.1.87-macos","snoozed":false,)"
      R"("checkedAtMs":1760860800000},"viewers":2)"));
  ASSERT_TRUE(s) << s.error().to_string();
  // Comparing an optional with a plain value also fails when the optional is empty, so no separate
  // presence check is needed.
  EXPECT_EQ(s->viewers, 2);
  EXPECT_EQ(s->max_fps, 60);
  ASSERT_TRUE(s->link);
  EXPECT_EQ(s->link->state, "waiting");
  ASSERT_TRUE(s->update);
  // Held as a double, which is exact for whole numbers up to 2^53, so a millisecond time of this
  // size can be compared for equality.
  EXPECT_EQ(s->update->checked_at_ms, 1760860800000.0);
  EXPECT_EQ(s->account_state, "linked");
}

// `name` becomes part of the test's name, where GoogleTest takes letters, digits and underscores
// but no spaces.
struct Refused {
  const char* name;
  std::string text;
};

class HostStatusRefused : public testing::TestWithParam<Refused> {};

TEST_P(HostStatusRefused, FailsAsAWhole) { EXPECT_FALSE(read_host_status(GetParam().text)); }

// The first three cases spell the whole object out, because status_with() can add keys but cannot
// drop or change a required one. 9223372036854775808 is 2^63, one more than a signed 64-bit
// integer holds, so it must be refused rather than wrapped or rounded.
INSTANTIATE_TEST_SUITE_P(
    Records, HostStatusRefused,
    testing::Values(
        Refused{"MissingLogPath",
                R"({"version":"v","apiBase":"a","paired":true,"signalingConfigured":true})"},
        Refused{"NumberAsBoolean", R"({"version":"v","apiBase":"a","logPath":"l","paired":1,"signalingConfigured":true})"},
        Refused{"NullRequired", R"({"version":"v","apiBase":"a","logPath":"l","paired":null,"signalingConfigured":true})"},
        Refused{"ViewersAsText", status_with(R"("viewers":"2")")},
        Refused{"ViewersPast64Bits", status_with(R"("viewers":9223372036854775808)")},
        Refused{"ViewersWithFraction", status_with(R"("viewers":2.5)")},
        Refused{"OptionalOfWrongType", status_with(R"("deviceId":7)")},
        Refused{"UpdateWithoutSnoozed", status_with(R"("update":{"available":false,"current":"1"})")},
        Refused{"LinkWithoutState", status_with(R"("link":{"url":"https://x"})")},
        Refused{"NotAnObject", "[1]"}, Refused{"TrailingText", status_with("") + "x"}),
    [](const auto& info) { return std::string(info.param.name); });

// The ends of the range, 2^63-1 and -2^63, must come through exactly. Reading them by way of a
// double would round the upper one to 2^63, which no longer fits.
TEST(HostStatusRecord, TheLargest64BitIntegerIsTaken) {
  auto s = read_host_status(status_with(R"("viewers":9223372036854775807,"maxFps":-9223372036854775808)"));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->viewers, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(s->max_fps, std::numeric_limits<std::int64_t>::min());
}

TEST(HostReplyRecord, EveryKeyIsOptionalAndNullIsAbsent) {
  auto empty = read_host_reply("{}");
  ASSERT_TRUE(empty);
  // Compared with a default record, so a field that was filled without its key would show here.
  EXPECT_EQ(*empty, HostReply{});
  auto r = read_host_reply(R"({"ok":true,"version":"0.1.66","path":"/fixture/Quillstone-0.1.66.dmg",)"
                           R"("error":null,"deviceName":"x","accountEmail":"y"})");
  ASSERT_TRUE(r);
  // Compared with true on purpose: testing the optional itself would also pass for a decoded
  // false.
  EXPECT_EQ(r->ok, true);
  EXPECT_EQ(r->version, "0.1.66");
  EXPECT_FALSE(r->error);
  // Optional means that a key may be absent or null. A key that is present with another type still
  // refuses the whole reply.
  EXPECT_FALSE(read_host_reply(R"({"ok":"true"})"));
  EXPECT_FALSE(read_host_reply(R"({"removedFromAccount":0})"));
}

TEST(RuntimeRecord, AReachabilityWithoutStateFailsTheWholeFile) {
  EXPECT_FALSE(read_runtime_status(R"({"deviceId":"d","updatedAtMs":5,"reachability":{}})"));
  auto r = read_runtime_status(
      R"({"pid":4,"deviceId":"d","updatedAtMs":5,"lastHeartbeatMs":null,"signalingReady":true,"viewers":0,)"
      R"("reachability":{"state":"anywhere","method":null,"publicAddress":null,"port":47821,"ipv6":false,)"
      R"("doubleNat":null,"checkedAtMs":3}})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->updated_at_ms, 5.0);
  EXPECT_FALSE(r->last_heartbeat_ms);
  ASSERT_TRUE(r->reachability);
  EXPECT_EQ(r->reachability->port, 47821);
  EXPECT_FALSE(r->reachability->method);
}

TEST(UpdateLineRecord, EveryObjectIsALineAndOnlyProgressCarriesPercent) {
  auto answer = read_update_line(R"({"ok":true,"version":"0.1.66","path":"/fixture/Quillstone-0.1.66.dmg"})");
  ASSERT_TRUE(answer);
  // The final answer is a valid line too; what marks it is that `progress` stays empty.
  EXPECT_FALSE(answer->progress);
  auto line = read_update_line(R"({"progress":{"received":42,"total":100}})");
  ASSERT_TRUE(line && line->progress);
  EXPECT_EQ(line->progress->percent(), 42);
  // `received` is required inside a progress object, while a null `total` below is accepted.
  EXPECT_FALSE(read_update_line(R"({"progress":{"total":100}})"));
  auto no_total = read_update_line(R"({"progress":{"received":42,"total":null}})");
  ASSERT_TRUE(no_total && no_total->progress);
  // Progress without a known total is still progress, but has no percent.
  EXPECT_FALSE(no_total->progress->percent());
}

// The percent is received / total * 100, held between 0 and 100: 150 of 100 gives 100, and -5 of
// 100 gives 0. There is none when the total is absent, zero, negative, infinite or not a number,
// or when `received` is not finite.
TEST(DownloadPercent, FollowsTheRule) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double received;
    std::optional<double> total;
    std::optional<int> percent;
  };
  for (const auto& c : {Case{42, 100, 42}, Case{150, 100, 100}, Case{-5, 100, 0}, Case{1, 3, 33},
                        Case{42, std::nullopt, std::nullopt}, Case{42, 0, std::nullopt}, Case{42, -1, std::nullopt},
                        Case{42, inf, std::nullopt}, Case{42, nan, std::nullopt}, Case{inf, 100, std::nullopt},
                        Case{nan, 100, std::nullopt}, Case{100, 100, 100}, Case{0, 100, 0}}) {
    // The extra parentheses keep the comma inside the braces from being taken as a separator of
    // macro arguments.
    EXPECT_EQ((DownloadProgress{c.received, c.total}.percent()), c.percent) << c.received;
  }
}

}  // namespace
}  // namespace qs::menubar
