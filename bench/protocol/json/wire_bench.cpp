// Reading and writing representative messages with the wire JSON layer,
// against nlohmann's lenient json::parse and dump on the same inputs, in the
// same run. The summary at the end gives each of ours as a ratio of the
// reference (below 1: ours is faster).
//
// Typed reading is also measured against simdjson On-Demand filling the
// same structs (simdjson_readers.h), in rounds: each round reads the message
// 200 times with ours, then with simdjson, and the spread of the
// per-round ratio (simdjson's time / ours: above 1, ours is faster) is
// reported. simdjson is handed its input already padded (the copy a caller
// would make is not timed).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "bench/protocol/json/simdjson_readers.h"
#include "bench/support/rounds.h"
#include "protocol/json/wire.h"
#include "tests/protocol/json/sample_types.h"

// Heap bytes in use and their peak, for the memory figures (every
// allocation of the program goes through these).
namespace heap {
std::size_t live = 0, peak = 0;
void* take(std::size_t n) {
  void* ptr = std::malloc(n == 0 ? 1 : n);
  if (ptr == nullptr) throw std::bad_alloc();
  live += malloc_usable_size(ptr);
  if (live > peak) peak = live;
  return ptr;
}
void give(void* ptr) {
  if (ptr == nullptr) return;
  live -= malloc_usable_size(ptr);
  std::free(ptr);
}
}  // namespace heap

void* operator new(std::size_t n) { return heap::take(n); }
void* operator new[](std::size_t n) { return heap::take(n); }
void operator delete(void* ptr) noexcept { heap::give(ptr); }
void operator delete[](void* ptr) noexcept { heap::give(ptr); }
void operator delete(void* ptr, std::size_t) noexcept { heap::give(ptr); }
void operator delete[](void* ptr, std::size_t) noexcept { heap::give(ptr); }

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

// A 300-byte signalling message: a trickled ICE candidate.
const std::string kSignal =
    R"({"type":"ice","from":"viewer-6f1d2c3b","sessionId":"2b4e8f60-51a7-4c3d-9e0b-7a6d5c4b3a29",)"
    R"("candidate":{"candidate":"candidate:3542614721 1 udp 2122260223 192.168.1.23 54821 typ host )"
    R"(generation 0 ufrag Xk3Q network-id 1 network-cost 10","sdpMid":"0","sdpMLineIndex":0,)"
    R"("usernameFragment":"Xk3Q"}})";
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

// Ours against simdjson On-Demand on the same message, in rounds of
// `kPerRound` reads each; checks first that both read the same struct.
template <class T, class Reference>
void read_against_simdjson(benchmark::State& state, const std::string& text, Reference reference) {
  // Short rounds, many of them: a round that other load on the machine
  // interrupts shows as an outlier, which the median leaves out.
  constexpr int kPerRound = 200;
  simdjson::padded_string padded(text);
  simdjson::ondemand::parser parser;
  auto simdjson_read = [&](T& out) {
    simdjson::ondemand::document doc;
    return !parser.iterate(padded).get(doc) && reference(doc, out);
  };
  T ours{}, theirs{};
  auto r = p::read_text<T>(text);
  if (!r || !simdjson_read(theirs) || !(static_cast<const typename T::variant&>(*r) ==
                                        static_cast<const typename T::variant&>(theirs))) {
    state.SkipWithError("the two readers disagree");
    return;
  }
  qs::bench::Rounds rounds;
  for (auto _ : state) {
    const double o = qs::bench::seconds([&] {
      for (int i = 0; i < kPerRound; ++i) {
        auto got = p::read_text<T>(text);
        benchmark::DoNotOptimize(got);
      }
    });
    const double s = qs::bench::seconds([&] {
      for (int i = 0; i < kPerRound; ++i) {
        T out{};
        benchmark::DoNotOptimize(simdjson_read(out));
        benchmark::DoNotOptimize(out);
      }
    });
    rounds.add(o, s);
    state.SetIterationTime(o);
  }
  const double reads = double(state.iterations()) * kPerRound;
  state.counters["ours_ns_per_read"] = rounds.ours_seconds() / reads * 1e9;
  state.counters["simdjson_ns_per_read"] = rounds.reference_seconds() / reads * 1e9;
  rounds.report(state, "ratio_vs_simdjson");
}

// ---- memory while reading a large message ----

// A gamepad input message whose axis list makes it `bytes` long; `tail`
// ends it (a bad one makes the read fail at the very end).
std::string big_gamepad(std::size_t bytes, const std::string& tail = "}") {
  std::string s = R"({"t":"gp","i":1,"b":[],"a":[)";
  while (s.size() < bytes) s += "0.5,";
  s += "0.5]" + tail;
  return s;
}

// A monitor list of `bytes`.
std::string big_monitors(std::size_t bytes) {
  std::string s = R"({"type":"monitors","list":[)";
  for (std::uint32_t i = 0; s.size() < bytes; ++i) {
    s += R"({"index":)" + std::to_string(i) + R"(,"name":"Display","width":2880,"height":1800,"x":-1440,"y":0,)"
         R"("scale":2,"primary":false},)";
  }
  s.back() = ']';
  return s + "}";
}

// The peak of heap bytes while one read runs, per byte of input (the input
// itself not counted, the result counted).
template <class T>
void read_memory(benchmark::State& state, const std::string& text, bool expect_ok) {
  double worst = 0;
  for (auto _ : state) {
    heap::peak = heap::live;
    const std::size_t before = heap::live;
    {
      auto r = p::read_text<T>(text);
      if (r.has_value() != expect_ok) state.SkipWithError("unexpected outcome");
      benchmark::DoNotOptimize(r);
    }
    worst = std::max(worst, double(heap::peak - before) / double(text.size()));
  }
  state.counters["input_MB"] = double(text.size()) / 1e6;
  state.counters["peak_bytes_per_input_byte"] = worst;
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
  std::printf("signal %zu bytes, ", kSignal.size());
  std::printf("input event %zu bytes, control message %zu bytes (%zu with non-ASCII names), deep document %zu bytes\n",
              kInputEvent.size(), kControl.size(), kControlUtf8.size(), kDeep.size());
  for (auto* b : {benchmark::RegisterBenchmark("read_vs_simdjson/signal", read_against_simdjson<SignalMessage, decltype(&simdjson_reference::read_signal)>, kSignal, &simdjson_reference::read_signal),
                  benchmark::RegisterBenchmark("read_vs_simdjson/input_event", read_against_simdjson<Incoming, decltype(&simdjson_reference::read_input)>, kInputEvent, &simdjson_reference::read_input),
                  benchmark::RegisterBenchmark("read_vs_simdjson/control_4k", read_against_simdjson<ControlMessage, decltype(&simdjson_reference::read_control)>, kControl, &simdjson_reference::read_control)}) {
    b->Iterations(61)->UseManualTime()->Unit(benchmark::kMicrosecond);
  }
  constexpr std::size_t k10MB = 10 << 20;
  static const std::string gamepad = big_gamepad(k10MB), monitors = big_monitors(k10MB),
                           bad_gamepad = big_gamepad(k10MB, ",\"k\":5}");
  for (auto* b : {benchmark::RegisterBenchmark("memory/gamepad_10MB", read_memory<InputMessage>, gamepad, true),
                  benchmark::RegisterBenchmark("memory/gamepad_10MB_as_incoming", read_memory<Incoming>, gamepad, true),
                  benchmark::RegisterBenchmark("memory/gamepad_10MB_bad_last_member", read_memory<InputMessage>,
                                               bad_gamepad, false),
                  benchmark::RegisterBenchmark("memory/monitors_10MB", read_memory<ControlMessage>, monitors, true)}) {
    b->Iterations(2)->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("read/signal/ours", read_ours<SignalMessage>, kSignal);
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
