// Video through a narrow or lossy path, end to end.
//
// `quillstone-host run` on the synthetic display streams to a whole viewer
// session (`session::start` with its supervisor) through the impairment
// relay; the viewer's decoder records, per frame, when the session released
// it, when it was shown (decoded) and the time code drawn into the picture.
// Each run starts a fresh host and session, asks for one picture size and
// rate, then holds one path setting for the run's length:
//
//   cap_2500     2,500 kbit/s to the viewer, 200 ms queue
//   cap_1000     1,000 kbit/s, 200 ms queue
//   step         8,000 kbit/s, 2,000 from a third of the run, 8,000 again
//                from two thirds (20 s and 40 s of a minute)
//   loss_2       2 % random loss to the viewer, 50 ms round trip
//   bursts       Gilbert-Elliott loss to the viewer, 1 % on average in
//                bursts of 4 on average, 50 ms round trip
//   blackout     nothing either way for 200 ms every sixth of the run
//                (every 10 s of a minute)
//
// The figures count from a twelfth of the run (5 s of a minute: the
// settling) to 1 s before its end (frames still on their way):
//
//   given_up       frames the host sent (RTP timestamps of the video stream
//                  seen at the relay) that were never shown
//   freeze_ms      the sum of the gaps over 200 ms between shown frames
//                  (the window's edges count as shown frames)
//   g2g_p50_ms,    glass to glass: the wall clock when the picture was
//   g2g_p95_ms     decoded less its time code (host and viewer share the
//                  machine's clock)
//   rate_share     the bytes the relay let through to the viewer, as a
//                  share of the cap over the window (0 without a cap);
//                  rate_kbps the same as a rate
//   target_kbps    the rate the viewer last asked of the host
//   reconnects     the times the session reported its path lost
//   released       frames the session released to the decoder (shown or not)
//   keyframes      keyframes the viewer received
//   resent         lost packets the host sent again (its answers to NACKs)
//   fec_repaired   packets FlexFEC rebuilt at the viewer
//   shown_fps, width, height: what the host actually sent
//
// Each (size, setting, seed) is one benchmark; a table at the end gives the
// median and spread over the seeds. QS_IMPAIR_SECONDS sets the run's length
// (default 60), QS_IMPAIR_SEEDS the number of seeds (default 3);
// QS_IMPAIR_FRAMES_DIR, when set, a folder that gets each run's frames as a
// CSV file (arrival, decode, RTP timestamp, key, shown, glass to glass).
//
// The reference sender (headless Chromium drawing the same time-coded
// picture, through the same relay, settings and seeds, to the same
// receiver) slots in as a second `Sender`; the table's ratio column stays
// empty until it is there.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "base/epoch_time.h"
#include "bench/support/rounds.h"
#include "tests/viewer/session/relay_session.h"

namespace qs::process_test {
namespace {

using Clock = std::chrono::steady_clock;
using bench::percentile;

// A picture size and rate the viewer asks the host for.
struct Shape {
  const char* name;
  std::uint32_t height;
  std::uint32_t fps;
};
constexpr Shape kShapes[] = {{"720p30", 720, 30}, {"1080p60", 1080, 60}};

// The path at one moment of a run: its settings each way, and the cap the
// media direction has then (0: none). Phases with the same `id` are the same
// settings.
struct Phase {
  int id = 0;
  impair::Impairment up, down;
  std::uint32_t cap_kbps = 0;
};

// A path setting: the phase at `elapsed` into a run of `length`.
struct Setting {
  const char* name;
  std::function<Phase(Duration elapsed, Duration length)> at;
};

Phase capped(int id, std::uint32_t kbps) {
  Phase p{id, {}, {}, kbps};
  p.down.rate_kbps = kbps;
  p.down.queue_limit = 200ms;
  return p;
}

// 25 ms each way, `down` loss to the viewer.
Phase round_trip_50ms(impair::Impairment down) {
  Phase p{0, {}, down, 0};
  p.up.delay = 25ms;
  p.down.delay = 25ms;
  return p;
}

const std::vector<Setting>& settings() {
  static const std::vector<Setting> all = {
      {"cap_2500", [](Duration, Duration) { return capped(0, 2500); }},
      {"cap_1000", [](Duration, Duration) { return capped(0, 1000); }},
      {"step",
       [](Duration elapsed, Duration length) {
         if (elapsed < length / 3) return capped(0, 8000);
         if (elapsed < length * 2 / 3) return capped(1, 2000);
         return capped(2, 8000);
       }},
      {"loss_2", [](Duration, Duration) { return round_trip_50ms({.loss = 0.02}); }},
      {"bursts",
       [](Duration, Duration) {
         // Bursts last 1 / leave packets on average; the chain spends
         // enter / (enter + leave) of the packets in them.
         constexpr double leave = 1.0 / 4, share = 0.01;
         return round_trip_50ms({.burst_enter = share * leave / (1 - share), .burst_leave = leave, .burst_loss = 1});
       }},
      {"blackout",
       [](Duration elapsed, Duration length) {
         const Duration period = length / 6;
         const bool dark = elapsed % period >= period - 200ms;
         Phase p{dark ? int(elapsed / period) * 2 + 1 : 0, {}, {}, 0};
         if (dark) p.up.loss = p.down.loss = 1;
         return p;
       }},
  };
  return all;
}

std::uint32_t wall_ms24() {
  return static_cast<std::uint32_t>(epoch_ms(std::chrono::system_clock::now()) & 0xFFFFFF);
}

// One frame at the viewer.
struct FrameRecord {
  Instant arrived;  // the session released it
  Instant decoded;  // shown, or the moment it was given up
  std::uint32_t timestamp = 0;
  bool key = false;
  bool shown = false;
  std::optional<double> g2g_ms;
};

struct Figures {
  double given_up = 0, frames_sent = 0, freeze_ms = 0, g2g_p50_ms = 0, g2g_p95_ms = 0, rate_kbps = 0,
         rate_share = 0, target_kbps = 0, reconnects = 0, released = 0, keyframes = 0, resent = 0, fec_repaired = 0, shown_fps = 0, width = 0, height = 0;
};

// The fixture of the relay tests, driven by hand: a fresh host, relay and
// session per run.
class ImpairedRun : public SessionThroughRelay {
 public:
  // Streams `shape` through `setting` for `length`; none when the session
  // did not start.
  // `frames_csv`, when not empty, names a file that gets one line per frame.
  std::optional<Figures> run(const Shape& shape, const Setting& setting, std::uint64_t seed, Duration length,
                             const std::string& frames_csv = "") {
    frames_csv_ = frames_csv;
    relay_seed_ = seed;
    options_.max_fps = shape.fps;
    options_.auto_height = options_.max_height = shape.height;
    // The fixture's checks report through GoogleTest; outside a test what
    // counts is whether the stand-ins and the session came up.
    SetUp();
    std::optional<Figures> figures;
    if (realtime_) {
      start_session();
      if (controller_ && relay_ && decoding_.decoded > 0) figures = measure(setting, length);
    }
    TearDown();
    return figures;
  }

 private:
  void TestBody() override {}

  Figures measure(const Setting& setting, Duration length) {
    auto tap = std::make_shared<MediaTap>();
    relay_->set_observer([tap, faults = tap_](bool up, std::span<const std::uint8_t> b, bool admitted) {
      faults->observe(up, b, admitted);
      tap->observe(up, b, admitted);
    });
    std::vector<FrameRecord> frames;
    decoding_.on_frame = [&](const viewer::Frame& f, const Decoding::Outcome& o) {
      FrameRecord r{f.released_at, Clock::now(), f.timestamp, f.key, o.shown, std::nullopt};
      if (o.time_code) r.g2g_ms = double((wall_ms24() - *o.time_code) & 0xFFFFFF);
      if (o.shown) last_size_ = {o.width, o.height};
      frames.push_back(r);
    };

    const std::size_t statuses_before = status_count();
    const Instant began = Clock::now();
    const Instant from = began + length / 12, to = began + length - 1s;
    std::size_t resent_before = 0, keyframes_before = 0;
    std::uint64_t repaired_before = 0;
    std::optional<int> applied;
    // The cap's integral over the window, in kbit.
    double cap_kbit = 0;
    Instant last = began;
    for (Instant now = began; now < began + length; now = Clock::now()) {
      const Phase p = setting.at(now - began, length);
      if (applied != p.id) {
        relay_->set_up(p.up);
        relay_->set_down(p.down);
        applied = p.id;
      }
      if (now > from && last < to)
        cap_kbit += p.cap_kbps * std::chrono::duration<double>(std::min(now, to) - std::max(last, from)).count();
      if (last <= from && now > from) {
        resent_before = tap_->came_again();
        keyframes_before = decoding_.keyframes;
        repaired_before = fec_recovered();
      }
      last = now;
      decoding_.pump();
      // The host's log lines are read as they come: a full pipe would
      // hold the host up.
      if (host_) host_->output();
      std::this_thread::sleep_for(2ms);
    }
    decoding_.on_frame = nullptr;
    relay_->set_up({});
    relay_->set_down({});
    if (!frames_csv_.empty()) {
      write_frames(frames, began);
      if (host_)
        if (std::FILE* log = std::fopen((frames_csv_ + ".host.log").c_str(), "w")) {
          std::fputs(host_->output().c_str(), log);
          std::fclose(log);
        }
    }

    Figures out;
    {
      std::lock_guard l(sink_->mu);
      for (std::size_t i = statuses_before; i < sink_->statuses.size(); ++i) {
        const auto& st = sink_->statuses[i];
        if (std::holds_alternative<Status::Reconnecting>(st)) ++out.reconnects;
        if (const auto* v = std::get_if<Status::Stats>(&st)) out.target_kbps = v->stats.target_kbps;
      }
    }
    std::set<std::uint32_t> shown;
    std::vector<Instant> shown_at;
    std::vector<double> g2g;
    for (const auto& f : frames) {
      if (f.arrived >= from && f.arrived < to) ++out.released;
      if (!f.shown) continue;
      shown.insert(f.timestamp);
      if (f.decoded < from || f.decoded >= to) continue;
      shown_at.push_back(f.decoded);
      if (f.g2g_ms) g2g.push_back(*f.g2g_ms);
    }
    for (const auto& [ts, at] : tap->video(shown)) {
      if (at < from || at >= to) continue;
      ++out.frames_sent;
      if (!shown.contains(ts)) ++out.given_up;
    }
    Instant previous = from;
    shown_at.push_back(to);
    for (const Instant at : shown_at) {
      const double gap = std::chrono::duration<double, std::milli>(at - previous).count();
      if (gap > 200) out.freeze_ms += gap;
      previous = at;
    }
    const double window_s = std::chrono::duration<double>(to - from).count();
    out.g2g_p50_ms = percentile(g2g, 0.5);
    out.g2g_p95_ms = percentile(g2g, 0.95);
    out.rate_kbps = double(tap->bytes_between(from, to)) * 8 / 1000 / window_s;
    out.rate_share = cap_kbit > 0 ? out.rate_kbps * window_s / cap_kbit : 0;
    out.keyframes = double(decoding_.keyframes - keyframes_before);
    out.resent = double(tap_->came_again() - resent_before);
    out.fec_repaired = double(fec_recovered() - repaired_before);
    out.shown_fps = double(shown_at.size() - 1) / window_s;
    out.width = last_size_.first;
    out.height = last_size_.second;
    return out;
  }

  // Times in ms since the run began.
  void write_frames(const std::vector<FrameRecord>& frames, Instant began) const {
    std::FILE* f = std::fopen(frames_csv_.c_str(), "w");
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", frames_csv_.c_str());
      return;
    }
    const auto ms = [&](Instant at) { return std::chrono::duration<double, std::milli>(at - began).count(); };
    std::fprintf(f, "arrived_ms,decoded_ms,rtp_timestamp,key,shown,g2g_ms\n");
    for (const auto& r : frames)
      std::fprintf(f, "%.1f,%.1f,%u,%d,%d,%s\n", ms(r.arrived), ms(r.decoded), r.timestamp, int(r.key), int(r.shown),
                   r.g2g_ms ? std::to_string(*r.g2g_ms).c_str() : "");
    std::fclose(f);
  }

  std::pair<std::uint32_t, std::uint32_t> last_size_{};
  std::string frames_csv_;
};

// Who streams the picture. Only ours so far; the reference (headless
// Chromium through the same relay) joins as a second sender, and the table
// then gives ours over it per figure.
enum class Sender { ours };
const char* name(Sender) { return "ours"; }

Duration run_length() {
  const char* s = std::getenv("QS_IMPAIR_SECONDS");
  const long v = s ? std::strtol(s, nullptr, 10) : 0;
  return std::chrono::seconds(v > 0 ? v : 60);
}
int seed_count() {
  const char* s = std::getenv("QS_IMPAIR_SEEDS");
  const long v = s ? std::strtol(s, nullptr, 10) : 0;
  return v > 0 ? int(v) : 3;
}

// The figures of every run, for the table: by (sender, size, setting).
std::map<std::tuple<std::string, std::string, std::string>, std::vector<Figures>>& results() {
  static std::map<std::tuple<std::string, std::string, std::string>, std::vector<Figures>> all;
  return all;
}

void set_counters(benchmark::State& state, const Figures& f) {
  state.counters["given_up"] = f.given_up;
  state.counters["frames_sent"] = f.frames_sent;
  state.counters["freeze_ms"] = f.freeze_ms;
  state.counters["g2g_p50_ms"] = f.g2g_p50_ms;
  state.counters["g2g_p95_ms"] = f.g2g_p95_ms;
  state.counters["rate_kbps"] = f.rate_kbps;
  state.counters["rate_share"] = f.rate_share;
  state.counters["target_kbps"] = f.target_kbps;
  state.counters["reconnects"] = f.reconnects;
  state.counters["released"] = f.released;
  state.counters["keyframes"] = f.keyframes;
  state.counters["resent"] = f.resent;
  state.counters["fec_repaired"] = f.fec_repaired;
  state.counters["shown_fps"] = f.shown_fps;
  state.counters["width"] = f.width;
  state.counters["height"] = f.height;
}

void BM_ImpairedPath(benchmark::State& state, Sender sender, Shape shape, Setting setting, std::uint64_t seed) {
  std::optional<Figures> f;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const char* dir = std::getenv("QS_IMPAIR_FRAMES_DIR");
    const std::string csv = dir && *dir ? std::string(dir) + "/" + name(sender) + "-" + shape.name + "-" +
                                              setting.name + "-seed" + std::to_string(seed) + ".csv"
                                        : "";
    f = ImpairedRun().run(shape, setting, seed, run_length(), csv);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  if (!f) {
    state.SkipWithError("the session did not start");
    return;
  }
  set_counters(state, *f);
  results()[{name(sender), shape.name, setting.name}].push_back(*f);
}

// Median [min, max] of one figure over the seeds.
std::string spread(const std::vector<Figures>& runs, double Figures::*figure, const char* format) {
  std::vector<double> v;
  for (const auto& f : runs) v.push_back(f.*figure);
  char buf[96];
  std::snprintf(buf, sizeof buf, format, percentile(v, 0.5), percentile(v, 0), percentile(v, 1));
  return buf;
}

void print_table() {
  struct Column {
    const char* name;
    double Figures::*figure;
    const char* format;
  };
  static const Column columns[] = {
      {"given up/sent", &Figures::given_up, "%.0f [%.0f-%.0f]"},
      {"freeze ms", &Figures::freeze_ms, "%.0f [%.0f-%.0f]"},
      {"g2g p50 ms", &Figures::g2g_p50_ms, "%.0f [%.0f-%.0f]"},
      {"g2g p95 ms", &Figures::g2g_p95_ms, "%.0f [%.0f-%.0f]"},
      {"rate share", &Figures::rate_share, "%.2f [%.2f-%.2f]"},
      {"kbit/s", &Figures::rate_kbps, "%.0f [%.0f-%.0f]"},
      {"asked kbit/s", &Figures::target_kbps, "%.0f [%.0f-%.0f]"},
      {"reconnects", &Figures::reconnects, "%.0f [%.0f-%.0f]"},
      {"keyframes", &Figures::keyframes, "%.0f [%.0f-%.0f]"},
      {"resent", &Figures::resent, "%.0f [%.0f-%.0f]"},
      {"FEC repaired", &Figures::fec_repaired, "%.0f [%.0f-%.0f]"},
      {"shown fps", &Figures::shown_fps, "%.1f [%.1f-%.1f]"},
  };
  std::printf("\nMedian [min-max] over %d seeds, %lld s per setting; the reference's ratio column: not measured yet\n",
              seed_count(), static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(run_length()).count()));
  std::printf("| sender | size | setting | runs |");
  for (const auto& c : columns) std::printf(" %s |", c.name);
  std::printf("\n|---|---|---|---|");
  for (std::size_t i = 0; i < std::size(columns); ++i) std::printf("---|");
  std::printf("\n");
  for (const auto& [key, runs] : results()) {
    const auto& [sender, shape, setting] = key;
    std::printf("| %s | %s | %s | %zu |", sender.c_str(), shape.c_str(), setting.c_str(), runs.size());
    for (const auto& c : columns) {
      std::string cell = spread(runs, c.figure, c.format);
      if (c.figure == &Figures::given_up) cell += " / " + spread(runs, &Figures::frames_sent, "%.0f");
      std::printf(" %s |", cell.c_str());
    }
    std::printf("\n");
  }
}

}  // namespace
}  // namespace qs::process_test

int main(int argc, char** argv) {
  using namespace qs::process_test;
  for (const auto& shape : kShapes)
    for (const auto& setting : settings())
      for (int seed = 1; seed <= seed_count(); ++seed)
        benchmark::RegisterBenchmark(
            (std::string("BM_ImpairedPath/") + name(Sender::ours) + "/" + shape.name + "/" + setting.name +
             "/seed:" + std::to_string(seed))
                .c_str(),
            BM_ImpairedPath, Sender::ours, shape, setting, std::uint64_t(seed))
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_table();
  return 0;
}
