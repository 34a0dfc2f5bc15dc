/*
 * Checks how the status record is turned into JSON text and how it is written to disk. The writer
 * stamps the caller's own struct from the clock it is given, so after a write the file can be
 * compared with to_text of that same struct. An environment variable points the config folder at a
 * temporary one.
 */
#include <gtest/gtest.h>

#include "host/cli/runtime_status.h"
#include "tests/host/cli/env_guard.h"
#include "tests/host/cli/temp_folder.h"

namespace qs {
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
  s.last_error = "signalling failed";
  s.removed = true;
  const std::string text = runtime_status::to_text(s);
  EXPECT_NE(text.find(",\"lastError\":\"signalling failed\","), std::string::npos);
  // The tail is exactly 16 characters, which pins "removed" as the last key; the text above, with
  // it unset, has no such key.
  EXPECT_EQ(text.substr(text.size() - 16), ",\"removed\":true}");
}

TEST(RuntimeStatusFile, WriteStampsAndReplacesInPlace) {
  TempFolder dir;
  EnvGuard env;
  env.set("QUILLSTONE_CONFIG_DIR", dir.root());
  VirtualClock clock;
  RuntimeStatus s;
  s.updated_at_ms = 999;
  // 500 bytes are longer than the new text, so a left-over tail would fail the comparison below.
  write_file(dir.path("runtime-status.json"), std::string(500, 'x'));
  ASSERT_TRUE(runtime_status::write(s, clock));
  EXPECT_EQ(s.updated_at_ms, 1700000000000u);
  // A negative wall time is stamped as 0, and the write still succeeds.
  clock.set_wall(WallTime(std::chrono::seconds(-5)));
  ASSERT_TRUE(runtime_status::write(s, clock));
  EXPECT_EQ(s.updated_at_ms, 0u);  // before 1970
  EXPECT_EQ(read_file(dir.path("runtime-status.json")), runtime_status::to_text(s));
  EXPECT_EQ(mode_of(dir.path("runtime-status.json")), 0600u);
  EXPECT_EQ(runtime_status::path().value(), dir.path("runtime-status.json"));
}

}  // namespace
}  // namespace qs
