// Messages per second: one read and one write of an input event (the host's
// buffered reader of `input`) and of control messages (the `control`
// reader), against nlohmann's json::parse and dump of the same text in the
// same run. The closing summary gives each of ours as a ratio of its
// reference (above 1: ours handles more messages per second).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "protocol/control.h"
#include "protocol/input.h"

namespace {

namespace p = qs::protocol;

// A button press as the viewer writes it.
const std::string kInputEvent = R"({"t":"md","b":0,"x":0.4183673469387755,"y":0.6240601503759399})";
// A controller state: 17 buttons, 4 axes.
const std::string kGamepad =
    R"({"t":"gp","i":0,"b":[0.0,0.0,1.0,0.0,0.0,0.0,0.25,0.5,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],)"
    R"("a":[-0.12,0.5,0.0,0.99],"k":"ps"})";
// The host's once-per-session configuration and its per-frame video report.
const std::string kStreamConfig =
    R"({"type":"stream-config","maxBitrateKbps":900,"adaptiveBitrate":true,"localCursor":true,)"
    R"("inputTelemetry":true,"motionTransport":1,"adaptiveResolution":true,"displayResize":true,)"
    R"("videoTransport":1,"allDisplays":false,"controllers":true,"hostMute":true})";
const std::string kHostVideo =
    R"({"type":"host-video","frameAgeMs":31.25,"captureQueueMs":2.5,"encodeMs":6.75,"sendQueueMs":22.0,)"
    R"("encoder":"VideoToolbox H.265","transport":"rtp","fecPercent":20,"transportKbps":6000})";

template <class T, auto Read>
void ours(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    auto m = Read(text);
    if (!m) {
      state.SkipWithError(m.error().to_string().c_str());
      break;
    }
    out.clear();
    m->serialize(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void reference(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = p::JsonValue::parse(text);
    auto out = v.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

const char* const kCases[] = {"input_md", "input_gp", "control_stream_config", "control_host_video"};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) seconds_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Summary() const {
    std::printf("\nmessages per second, ours / nlohmann parse+dump (same text, same run):\n");
    for (const char* c : kCases) {
      auto a = seconds_.find(std::string(c) + "/ours"), b = seconds_.find(std::string(c) + "/nlohmann");
      if (a == seconds_.end() || b == seconds_.end()) continue;
      std::printf("  %-24s %6.2f\n", c, b->second / a->second);
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  using p::ControlMessage;
  using p::InputMessage;
  benchmark::RegisterBenchmark("input_md/ours", ours<InputMessage, &InputMessage::from_buffered_text>, kInputEvent);
  benchmark::RegisterBenchmark("input_md/nlohmann", reference, kInputEvent);
  benchmark::RegisterBenchmark("input_gp/ours", ours<InputMessage, &InputMessage::from_buffered_text>, kGamepad);
  benchmark::RegisterBenchmark("input_gp/nlohmann", reference, kGamepad);
  benchmark::RegisterBenchmark("control_stream_config/ours", ours<ControlMessage, &ControlMessage::from_json_bytes>,
                               kStreamConfig);
  benchmark::RegisterBenchmark("control_stream_config/nlohmann", reference, kStreamConfig);
  benchmark::RegisterBenchmark("control_host_video/ours", ours<ControlMessage, &ControlMessage::from_json_bytes>,
                               kHostVideo);
  benchmark::RegisterBenchmark("control_host_video/nlohmann", reference, kHostVideo);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
