/*
 * Tests the runtime status file from both sides: the text and the write that stamps and stores it,
 * then the readers that take a viewer count or a removal mark out of it. Writing finds its folder
 * through QUILLSTONE_CONFIG_DIR, while the readers are given theirs. Time comes from a
 * VirtualClock, so the freshness limit can be tested to the millisecond.
 */
#include <gtest/gtest.h>

#include "host/local/runtime_status.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_folder.h"

namespace qs::host::local {
namespace {

using runtime_status::RuntimeStatus;

TEST(RuntimeStatusFile, TextForms) {
  RuntimeStatus s;
  s.pid = 42;
  s.device_id = "dev-\"1\"";
  s.updated_at_ms = 7;
  s.last_heartbeat_ms = 5;
  s.signaling_ready = true;
  s.viewers = 1;
  EXPECT_EQ(runtime_status::to_text(s),
            "{\"pid\":42,\"deviceId\":\"dev-\\\"1\\\"\",\"updatedAtMs\":7,\"lastHeartbeatMs\":5,"
            "\"signalingReady\":true,\"viewers\":1,\"lastError\":null,\"reachability\":{\"state\":\"unknown\","
            "\"method\":null,\"publicAddress\":null,\"port\":47821,\"ipv6\":false,\"doubleNat\":null,"
            "\"checkedAtMs\":0}}");
  // The first text shows removed left out while false, whereas an unset lastError is still
  // written, as null.
  s.last_error = "signalling failed";
  s.removed = true;
  const std::string text = runtime_status::to_text(s);
  EXPECT_NE(text.find(",\"lastError\":\"signalling failed\","), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 16), ",\"removed\":true}");
}

TEST(RuntimeStatusFile, WriteStampsAndReplacesInPlace) {
  TempFolder dir;
  EnvGuard env;
  env.set("QUILLSTONE_CONFIG_DIR", dir.root());
  VirtualClock clock;
  RuntimeStatus s;
  // write stamps the caller's struct from the clock, so 999 must not survive.
  s.updated_at_ms = 999;
  // The old content is longer than the new text, so bytes left behind by a write that did not cut
  // the file would break the comparison below.
  write_file(dir.path("runtime-status.json"), std::string(500, 'x'));
  ASSERT_TRUE(runtime_status::write(s, clock));
  EXPECT_EQ(s.updated_at_ms, 1700000000000u);
  // Five seconds before 1970 is -5000 ms, which would wrap to a huge number in an unsigned field;
  // the stamp becomes 0 instead.
  clock.set_wall(WallTime(std::chrono::seconds(-5)));
  ASSERT_TRUE(runtime_status::write(s, clock));
  EXPECT_EQ(s.updated_at_ms, 0u);  // before 1970
  EXPECT_EQ(read_file(dir.path("runtime-status.json")), runtime_status::to_text(s));
  EXPECT_EQ(mode_of(dir.path("runtime-status.json")), 0600u);
  EXPECT_EQ(runtime_status::path().value(), dir.path("runtime-status.json"));
}

}  // namespace
}  // namespace qs::host::local

namespace qs::host::local {
namespace {

class LiveCount : public ::testing::Test {
 protected:
  LiveCount() : clock(WallTime(std::chrono::milliseconds(1700000010000))) {}
  void file(const std::string& text) { write_file(dir.path("runtime-status.json"), text); }
  static std::string record(const std::string& id, std::uint64_t updated, int viewers, bool removed = false) {
    return "{\"pid\":1,\"deviceId\":\"" + id + "\",\"updatedAtMs\":" + std::to_string(updated) +
           ",\"lastHeartbeatMs\":0,\"signalingReady\":true,\"viewers\":" + std::to_string(viewers) +
           ",\"lastError\":null,\"reachability\":{}" + (removed ? ",\"removed\":true" : "") + "}";
  }
  // Pauses are recorded instead of slept, so the tests can count retries and lose no time.
  std::uint32_t count(std::optional<std::string> id = std::string("dev")) {
    return runtime_status::live_viewer_count(id, dir.root(), clock,
                                             [this](std::chrono::milliseconds d) { pauses.push_back(d); });
  }
  TempFolder dir;
  VirtualClock clock;
  std::vector<std::chrono::milliseconds> pauses;
};

// A record counts while its age is 0 to 9999 ms. At 10000 ms it is stale, and a stamp 1 ms ahead
// of the clock is refused too.
TEST_F(LiveCount, Freshness) {
  const std::uint64_t now = 1700000010000;
  file(record("dev", now - 9999, 1));
  EXPECT_EQ(count(), 1u);
  file(record("dev", now - 10000, 1));
  EXPECT_EQ(count(), 0u);
  file(record("dev", now + 1, 1));
  EXPECT_EQ(count(), 0u);
  file(record("dev", now, 1));
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(count(std::nullopt), 0u);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(LiveCount, OtherDeviceRemovedOrNeverUpdated) {
  const std::uint64_t now = 1700000010000;
  file(record("other", now, 1));
  EXPECT_EQ(count(), 0u);
  file(record("dev", now, 1, true));
  EXPECT_EQ(count(), 0u);
  // With the clock at 5000 ms, a stamp of 0 is just 5 s old and would pass the age limit, so 0 has
  // to be refused on its own account.
  file(record("dev", 0, 1));
  clock.set_wall(WallTime(std::chrono::milliseconds(5000)));
  EXPECT_EQ(count(), 0u);
}

TEST_F(LiveCount, MissingFileReturnsAtOnceAndHalfWrittenIsReadFourTimes) {
  EXPECT_EQ(count(), 0u);
  EXPECT_TRUE(pauses.empty());
  // An unparsable record may be caught in the middle of a write, so it is read four times with
  // three pauses of 30 ms between. A missing file is not retried.
  file("{\"pid\":1,\"deviceId\":\"dev\",\"upda");
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(30))));
}

// No clock is passed, so a mark stamped at 1 still holds. The device id must match and the text
// must parse: without its closing brace the last record gives false although it contains the mark.
TEST(RemovedFor, Table) {
  TempFolder dir;
  EXPECT_FALSE(runtime_status::removed_for(dir.root(), "dev"));
  write_file(dir.path("runtime-status.json"), "{\"deviceId\":\"dev\",\"updatedAtMs\":1,\"viewers\":0,\"removed\":true}");
  EXPECT_TRUE(runtime_status::removed_for(dir.root(), "dev"));
  EXPECT_FALSE(runtime_status::removed_for(dir.root(), "other"));
  write_file(dir.path("runtime-status.json"), "{\"deviceId\":\"dev\",\"updatedAtMs\":1,\"viewers\":0}");
  EXPECT_FALSE(runtime_status::removed_for(dir.root(), "dev"));
  write_file(dir.path("runtime-status.json"), "{\"deviceId\":\"dev\",\"removed\":true");
  EXPECT_FALSE(runtime_status::removed_for(dir.root(), "dev"));
}

}  // namespace
}  // namespace qs::host::local
