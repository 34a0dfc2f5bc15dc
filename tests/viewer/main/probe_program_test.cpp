// `quillstone-client --probe` as a process against `quillstone-host run` on
// loopback: the harness carries the probe's "SIGNAL" lines to the host as a
// viewer would (sealed for the probe's own session id, over the realtime
// stand-in) and writes the host's messages back on the probe's standard
// input, one JSON line each. The probe connects, receives the synthetic
// picture and prints one REPORT line with its twelve keys in order.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/async.h"
#include "protocol/json/wire.h"
#include "tests/host/agent/host_process.h"
#include "tests/viewer/main/probe_relay.h"

namespace qs::process_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kReportKeys[] = {"bitrateKbps", "decodeFailures", "decodeMs",       "fecRecovered",
                                       "fps",         "frames",         "framesDropped",  "framesLost",
                                       "hostFrameAgeMs", "pingMs",      "stampMisses",    "stampToDecodedMs"};

class ProbeProgram : public AgentProcessTest {
 protected:
  SpawnOptions client(std::uint64_t seconds) {
    SpawnOptions o;
    o.argv = {QS_CLIENT_PROGRAM, "--probe", std::to_string(seconds), "--bind", "127.0.0.1:0"};
    o.search_path = false;
    o.env = environment_with({{"HOME", home_.root()},
                              {"NO_COLOR", "1"},
                              {"QUILLSTONE_SESSION_STUN", ""},
                              {"QUILLSTONE_DISABLE_PORT_MAPPING", "1"}});
    return o;
  }

  // Runs the probe for `seconds` and relays its signalling until it exits.
  ProbeRun run_probe(std::uint64_t seconds, std::chrono::seconds limit = 40s) {
    auto channel = join_channel();
    return relay_probe(client(seconds), channel.get(), [&](const std::string& id) { return viewer(id); }, limit);
  }

  TempFolder home_;
};

TEST_F(ProbeProgram, ConnectsThroughTheRelayedSignallingAndReports) {
  auto& host = start({{"QUILLSTONE_TEST_TONE", "1"}});
  ASSERT_TRUE(wait_joined()) << host.output();
  const auto started = std::chrono::steady_clock::now();
  // The warm-up counts from the probe's start, and a loaded machine (the
  // sanitized builds) can take most of it to connect: the measured span is
  // long enough to hold several seconds of video even then.
  const ProbeRun r = run_probe(12);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.status.success()) << r.status.to_string() << "\n" << r.err << host.output();
  EXPECT_GE(took, 16s);
  // hello and offer come first, then the candidates.
  ASSERT_GE(r.signal_lines.size(), 2u) << r.err;
  EXPECT_EQ(r.signal_lines[0].rfind(R"(SIGNAL {"type":"hello","from":"viewer","sessionId":")", 0), 0u);
  EXPECT_EQ(r.signal_lines[1].rfind(R"(SIGNAL {"type":"offer")", 0), 0u);
  EXPECT_GE(r.delivered, 1);  // at least the answer
  ASSERT_TRUE(r.report) << r.err << host.output();
  RecordProperty("report", *r.report);
  // The twelve keys, in their order.
  std::size_t at = 0;
  for (const char* key : kReportKeys) {
    const auto found = r.report->find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << *r.report;
    at = found;
  }
  auto report = protocol::parse_value(*r.report);
  ASSERT_TRUE(report) << *r.report;
  EXPECT_EQ(report->size(), std::size(kReportKeys));
  EXPECT_GT((*report)["frames"].get<std::uint64_t>(), 0u) << *r.report << r.err << host.output();
  EXPECT_FALSE((*report)["fps"].is_null()) << *r.report;
  // The synthetic picture's stamps were read from the decoded frames.
  EXPECT_FALSE((*report)["stampToDecodedMs"].is_null()) << *r.report;
  EXPECT_FALSE((*report)["decodeMs"].is_null()) << *r.report;
  EXPECT_NE(r.err.find("probe session ended: "), std::string::npos) << r.err;
}

TEST_F(ProbeProgram, SignallingThatEndsInTheWarmUpReportsEmptySummaries) {
  // Standard input at its end: the session ends at once, the warm-up is
  // still waited out, then the report has nothing recorded.
  const auto started = std::chrono::steady_clock::now();
  auto r = run_capture(client(60), "", 30s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->status.success()) << r->status.to_string() << "\n" << r->err;
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 20s);
  EXPECT_NE(r->out.find("\nREPORT "
                        R"({"bitrateKbps":null,"decodeFailures":0,"decodeMs":null,"fecRecovered":0,"fps":null,)"
                        R"("frames":0,"framesDropped":0,"framesLost":0,"hostFrameAgeMs":null,"pingMs":null,)"
                        R"("stampMisses":0,"stampToDecodedMs":null})"
                        "\n"),
            std::string::npos)
      << r->out;
  EXPECT_NE(r->err.find("probe session ended: Signaling closed\n"), std::string::npos) << r->err;
}

}  // namespace
}  // namespace qs::process_test
