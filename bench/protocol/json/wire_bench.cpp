// Reading and writing representative messages with the wire JSON layer,
// against nlohmann's lenient json::parse and dump on the same inputs, in the
// same run. The summary at the end gives each of ours as a ratio of the
// reference (below 1: ours is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "protocol/json/wire.h"
#include "tests/protocol/json/sample_types.h"

namespace {

namespace p = qs::protocol;
using namespace wiretest;

// A 200-byte input event: an edge with its motion and a button press, in the
// member order the viewer's JSON-value form prints.
const std::string kInputEvent =
    R"({"epoch":1842,"event":{"b":0,"t":"md","x":0.4183673469387755,"y":0.6240601503759399},)"
    R"("motion":{"epoch":1842,"mode":"absolute","seq":17,"t":"motion","x":0.4183673469387755,)"
    R"("y":0.6240601503759399},"t":"input-edge"})";

// A 4 KiB control message: the host's list of displays. With `name` given,
// every display has that name (non-ASCII text, which the writer checks).
std::string control_message(const std::string& name = {}) {
  Monitors m;
  for (std::uint32_t i = 0; i < 39; ++i)
    m.list.push_back(MonitorInfo{i, name.empty() ? "Display " + std::to_string(i + 1) : name, 2880 - i * 16,
                                 1800 - i * 9, static_cast<std::int32_t>(i) * -1440,
                                 static_cast<std::int32_t>(i) * 12, i % 2 ? 1.5 : 2.0, i == 0});
  std::string out = R"({"type":"monitors","list":)";
  p::write_compact(out, m.list);
  out += "}";
  return out;
}
const std::string kControl = control_message();
const std::string kControlUtf8 = control_message("Écran intégré — 内蔵ディスプレイ");

// A document 127 levels deep (the most the reader allows), with a value at
// every level, inside a record: the record is level 1, each node an object
// and an array, the leaf an object holding an array.
std::string deep_document() {
  std::string s;
  for (int i = 0; i < 62; ++i) s += R"({"level":)" + std::to_string(i) + R"(,"name":"node","next":[)";
  s += R"({"leaf":[true]})";
  for (int i = 0; i < 62; ++i) s += "]}";
  return R"({"ok":true,"nextInSeconds":30,"tree":)" + s + "}";
}
const std::string kDeep = deep_document();

// The record around the deep document, keeping the tree as a JSON value: the
// same work nlohmann's parse does. (HeartbeatResponse, which has no `tree`
// field, skips it: that is measured too, but compared with nothing.)
struct DeepRecord {
  bool ok = false;
  std::uint64_t next_in_seconds = 0;
  p::JsonValue tree;
  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    using D = DeepRecord;
    return record("DeepRecord", required("ok", &D::ok), required("nextInSeconds", &D::next_in_seconds),
                  required("tree", &D::tree));
  }
};

template <class T>
void read_ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = p::read_text<T>(text);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = p::JsonValue::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void parse_ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = p::parse_value(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class T>
void write_ours(benchmark::State& state, const std::string& text) {
  T msg = *p::read_text<T>(text);
  std::string out;
  for (auto _ : state) {
    out.clear();
    p::write_compact(out, msg);
    benchmark::DoNotOptimize(out.data());
  }
}

template <class T>
void write_value_form(benchmark::State& state, const std::string& text) {
  T msg = *p::read_text<T>(text);
  for (auto _ : state) {
    auto s = p::print_value(p::to_value(msg));
    benchmark::DoNotOptimize(s.data());
  }
}

void write_nlohmann(benchmark::State& state, const std::string& text) {
  auto v = p::JsonValue::parse(text);
  for (auto _ : state) {
    auto s = v.dump();
    benchmark::DoNotOptimize(s.data());
  }
}

// Ours next to the reference it is compared with.
struct Pair {
  const char* ours;
  const char* reference;
};
const Pair kPairs[] = {
    {"read/input_event/ours", "read/input_event/nlohmann"},
    {"read/control_4k/ours", "read/control_4k/nlohmann"},
    {"read/deep_127/ours", "read/deep_127/nlohmann"},
    {"parse_value/input_event/ours", "read/input_event/nlohmann"},
    {"parse_value/control_4k/ours", "read/control_4k/nlohmann"},
    {"parse_value/deep_127/ours", "read/deep_127/nlohmann"},
    {"write/input_event/ours", "write/input_event/nlohmann"},
    {"write/control_4k/ours", "write/control_4k/nlohmann"},
    {"write/control_utf8/ours", "write/control_utf8/nlohmann"},
    {"write_value_form/input_event/ours", "write/input_event/nlohmann"},
    {"write_value_form/control_4k/ours", "write/control_4k/nlohmann"},
};

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Summary() const {
    std::printf("\nours / nlohmann (same input, same run; below 1 is faster).\n"
                "read: typed read from text, against json::parse; parse_value: our strict parse into a\n"
                "JSON value; write: compact writer against dump; write_value_form: building the\n"
                "JSON value and printing it, against dump alone:\n");
    for (const auto& pr : kPairs) {
      auto a = times_.find(pr.ours), b = times_.find(pr.reference);
      if (a == times_.end() || b == times_.end()) continue;
      std::printf("  %-36s %6.2f   (%s)\n", pr.ours, a->second / b->second, pr.reference);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  std::printf("input event %zu bytes, control message %zu bytes (%zu with non-ASCII names), deep document %zu bytes\n",
              kInputEvent.size(), kControl.size(), kControlUtf8.size(), kDeep.size());
  benchmark::RegisterBenchmark("read/input_event/ours", read_ours<Incoming>, kInputEvent);
  benchmark::RegisterBenchmark("read/input_event/nlohmann", read_nlohmann, kInputEvent);
  benchmark::RegisterBenchmark("read/control_4k/ours", read_ours<ControlMessage>, kControl);
  benchmark::RegisterBenchmark("read/control_4k/nlohmann", read_nlohmann, kControl);
  benchmark::RegisterBenchmark("read/deep_127/ours", read_ours<DeepRecord>, kDeep);
  benchmark::RegisterBenchmark("read_skipping/deep_127/ours", read_ours<HeartbeatResponse>, kDeep);
  benchmark::RegisterBenchmark("read/deep_127/nlohmann", read_nlohmann, kDeep);
  benchmark::RegisterBenchmark("parse_value/input_event/ours", parse_ours, kInputEvent);
  benchmark::RegisterBenchmark("parse_value/control_4k/ours", parse_ours, kControl);
  benchmark::RegisterBenchmark("parse_value/deep_127/ours", parse_ours, kDeep);
  benchmark::RegisterBenchmark("write/input_event/ours", write_ours<Incoming>, kInputEvent);
  benchmark::RegisterBenchmark("write/input_event/nlohmann", write_nlohmann, kInputEvent);
  benchmark::RegisterBenchmark("write/control_4k/ours", write_ours<ControlMessage>, kControl);
  benchmark::RegisterBenchmark("write/control_4k/nlohmann", write_nlohmann, kControl);
  benchmark::RegisterBenchmark("write/control_utf8/ours", write_ours<ControlMessage>, kControlUtf8);
  benchmark::RegisterBenchmark("write/control_utf8/nlohmann", write_nlohmann, kControlUtf8);
  benchmark::RegisterBenchmark("write_value_form/input_event/ours", write_value_form<Incoming>, kInputEvent);
  benchmark::RegisterBenchmark("write_value_form/control_4k/ours", write_value_form<ControlMessage>, kControl);
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
