// `quillstone-client --probe` as a process against `quillstone-host run` on
// loopback: the harness carries the probe's "SIGNAL" lines to the host as a
// viewer would (sealed for the probe's own session id, over the realtime
// stand-in) and writes the host's messages back on the probe's standard
// input, one JSON line each. The probe connects, receives the synthetic
// picture and prints one REPORT line with its twelve keys in order.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/async.h"
#include "protocol/json/wire.h"
#include "tests/host/agent/host_process.h"

namespace qs::process_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kReportKeys[] = {"bitrateKbps", "decodeFailures", "decodeMs",       "fecRecovered",
                                       "fps",         "frames",         "framesDropped",  "framesLost",
                                       "hostFrameAgeMs", "pingMs",      "stampMisses",    "stampToDecodedMs"};

// What one probe run printed.
struct ProbeRun {
  ExitStatus status;
  std::vector<std::string> signal_lines;
  std::optional<std::string> report;
  std::string err;
  int delivered = 0;  // host messages written to the probe
};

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
    // A probe that has exited fails the relay's writes instead of killing it.
    ignore_sigpipe();
    ProbeRun run;
    auto in = make_pipe();
    auto out = make_pipe();
    auto err = make_pipe();
    EXPECT_TRUE(in && out && err);
    if (!in || !out || !err) return run;
    SpawnOptions o = client(seconds);
    o.fds = {{0, in->read.get()}, {1, out->write.get()}, {2, err->write.get()}};
    auto child = spawn(o);
    EXPECT_TRUE(child) << child.error().to_string();
    if (!child) return run;
    in->read.reset();
    out->write.reset();
    err->write.reset();

    auto channel = join_channel();
    std::optional<ViewerSession> viewer_end;
    std::string pending, errors;
    bool out_open = true, err_open = true;
    const auto until = std::chrono::steady_clock::now() + limit;
    while ((out_open || err_open) && std::chrono::steady_clock::now() < until) {
      pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}};
      (void)::poll(fds, 2, 20);
      char buf[65536];
      if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) {
        const ssize_t n = ::read(out->read.get(), buf, sizeof buf);
        if (n <= 0) out_open = false;
        else pending.append(buf, static_cast<std::size_t>(n));
      }
      if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) {
        const ssize_t n = ::read(err->read.get(), buf, sizeof buf);
        if (n <= 0) err_open = false;
        else run.err.append(buf, static_cast<std::size_t>(n));
      }
      // Whole lines from the probe: signalling to the host, the report kept.
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line.rfind("REPORT ", 0) == 0) {
          run.report = line.substr(7);
        } else if (line.rfind("SIGNAL ", 0) == 0) {
          run.signal_lines.push_back(line);
          auto message = protocol::SignalMessage::from_json_text(std::string_view(line).substr(7));
          EXPECT_TRUE(message) << line;
          if (!message || !channel) continue;
          if (!viewer_end) viewer_end.emplace(viewer(message->session_id()));
          EXPECT_TRUE(channel->send(viewer_end->seal(*message)));
        }
      }
      // The host's messages for the probe's session, one line each.
      while (viewer_end && channel) {
        auto env = channel->receive(1ms);
        if (!env) break;
        if (env->value("sessionId", "") != viewer_end->session_id() || env->value("from", "") == "viewer") continue;
        auto m = viewer_end->open(*env);
        if (!m) continue;
        std::string text;
        m->serialize(text);
        text += "\n";
        if (in->write && write_all(in->write.get(), text)) ++run.delivered;
      }
    }
    in->write.reset();
    if (out_open || err_open) (void)child->signal(SIGKILL);
    auto status = child->wait();
    if (status) run.status = *status;
    return run;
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
