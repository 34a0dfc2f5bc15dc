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
//   resent         lost packets the sender sent again (its answers to NACKs)
//   fec_repaired   packets FlexFEC rebuilt at the viewer
//   shown_fps, width, height: what the sender actually sent
//   settle_down_ms the step only: from the fall of the cap until the
//                  pictures flow as before it (a second in which no gap
//                  between shown pictures passes 200 ms and no glass to
//                  glass passes the median before the fall by 50 ms)
//   settle_up_ms   the step only: from the rise of the cap until the rate
//                  let through (in quarter seconds) first reaches nine
//                  tenths of what it comes to in the rest of the run
//
// Each (size, setting, seed) is one benchmark; a table at the end gives the
// median and spread over the seeds. QS_IMPAIR_SECONDS sets the run's length
// (default 60), QS_IMPAIR_SEEDS the number of seeds (default 3);
// QS_IMPAIR_FRAMES_DIR, when set, a folder that gets each run's frames as a
// CSV file (arrival, decode, RTP timestamp, key, shown, glass to glass), one
// picture as it was shown (PPM), every datagram the relay took in
// ("<run>.packets.csv": when, which way, let through or dropped, size, RTP
// header fields) and the run's start on the steady clock ("….began"), to
// line other traces of the same machine up with it.
//
// The reference sender is headless Chromium: a page draws the synthetic
// display's picture (the same gradients, square and time code) on a canvas
// of the same size at the same rate and sends it as H.264 to the same kind
// of viewer session, through the same relay settings and seeds (the relay
// seeds its media direction alike for both). Chromium is the relay's client
// (the session is its target), so its media take the relay's up direction:
// each phase's settings go the other way round, and the taps read the
// directions swapped. The page configures no ICE server and learns only the
// relay's loopback address. Chromium gathers on no loopback interface, so
// the program runs itself again inside a network namespace of its own (with
// a veth pair for Chromium's side) unless it cannot make one, in which case
// the reference's runs are skipped, saying so. QS_IMPAIR_CHROMIUM_FLEXFEC=1
// starts Chromium with its FlexFEC field trials (off by default: the
// browser as people have it).
//
// After the per-sender table, a second one sets ours beside Chromium's per
// figure: "ours / Chromium's = ratio" of the medians over the seeds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "base/epoch_time.h"
#include "base/process.h"
#include "bench/support/rounds.h"
#include "tests/support/chromium.h"
#include "tests/support/netns.h"
#include "tests/viewer/session/chromium_signalling.h"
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
  // A setting whose cap falls and rises again: when, as shares of the run.
  double falls_at = 0, rises_at = 0;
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
       },
       1.0 / 3, 2.0 / 3},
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
         rate_share = 0, target_kbps = 0, reconnects = 0, released = 0, keyframes = 0, resent = 0, fec_repaired = 0,
         shown_fps = 0, width = 0, height = 0, settle_down_ms = 0, settle_up_ms = 0;
};

// What a run measures, whoever sends: the relay, the viewer session's sink
// and decoder, and the tap that counts the lost packets sent again (already
// the relay's observer).
struct Receiving {
  impair::UdpRelay* relay = nullptr;
  Decoding* decoding = nullptr;
  RecordingSink* sink = nullptr;
  std::shared_ptr<DownTap> repairs;
  // The media go from the relay's client to its target (the reference):
  // the phases' settings and the taps' directions swap.
  bool media_up = false;
  // Called every round besides pumping the decoder (the reference's
  // signalling); may be empty.
  std::function<void()> carry;
};

// Times in ms since the run began.
void write_frames(const std::string& path, const std::vector<FrameRecord>& frames, Instant began) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return;
  }
  const auto ms = [&](Instant at) { return std::chrono::duration<double, std::milli>(at - began).count(); };
  std::fprintf(f, "arrived_ms,decoded_ms,rtp_timestamp,key,shown,g2g_ms\n");
  for (const auto& r : frames)
    std::fprintf(f, "%.1f,%.1f,%u,%d,%d,%s\n", ms(r.arrived), ms(r.decoded), r.timestamp, int(r.key), int(r.shown),
                 r.g2g_ms ? std::to_string(*r.g2g_ms).c_str() : "");
  std::fclose(f);
}

// Every datagram the relay took in, for looking at a run afterwards: when,
// which way (to the viewer or from it), whether the path let it through,
// its size and, for RTP, payload type, SSRC, sequence number, timestamp and
// marker (the RTP header is not encrypted). RTCP and the rest carry only
// the first byte and the size.
class PacketTrace {
 public:
  void observe(bool up, std::span<const std::uint8_t> b, bool admitted) {
    Entry e{Clock::now(), up, admitted, std::uint32_t(b.size())};
    if (b.size() >= 12 && (b[0] & 0xC0) == 0x80 && !(b[1] >= 192 && b[1] <= 223)) {
      e.rtp = true;
      e.pt = b[1] & 0x7F;
      e.marker = (b[1] & 0x80) != 0;
      e.seq = big_endian::get16(b, 2);
      e.timestamp = big_endian::get32(b, 4);
      e.ssrc = big_endian::get32(b, 8);
    } else if (!b.empty()) {
      e.pt = b[0];
      if (b.size() >= 2) e.seq = b[1];
    }
    std::lock_guard l(mu_);
    entries_.push_back(e);
  }
  void write(const std::string& path, Instant began) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return;
    }
    std::lock_guard l(mu_);
    if (std::FILE* b = std::fopen((path + ".began").c_str(), "w")) {
      std::fprintf(b, "%.3f\n", std::chrono::duration<double, std::milli>(began.time_since_epoch()).count());
      std::fclose(b);
    }
    std::fprintf(f, "t_ms,to_viewer,admitted,bytes,rtp,pt,ssrc,seq,timestamp,marker\n");
    for (const auto& e : entries_)
      std::fprintf(f, "%.3f,%d,%d,%u,%d,%u,%u,%u,%u,%d\n",
                   std::chrono::duration<double, std::milli>(e.at - began).count(), int(!e.up), int(e.admitted),
                   e.bytes, int(e.rtp), e.pt, e.ssrc, e.seq, e.timestamp, int(e.marker));
    std::fclose(f);
  }

 private:
  struct Entry {
    Instant at;
    bool up = false, admitted = false;
    std::uint32_t bytes = 0;
    bool rtp = false, marker = false;
    std::uint32_t pt = 0, ssrc = 0, seq = 0, timestamp = 0;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

// A picture as a binary PPM file (to look at what a sender sent).
void write_picture(const std::string& path, const test::Picture& p) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return;
  }
  std::fprintf(f, "P6\n%d %d\n255\n", p.width, p.height);
  std::vector<std::uint8_t> row(std::size_t(p.width) * 3);
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* in = p.bgra.data() + std::size_t(y) * std::size_t(p.width) * 4;
    for (int x = 0; x < p.width; ++x) {
      row[3 * std::size_t(x)] = in[4 * x + 2];
      row[3 * std::size_t(x) + 1] = in[4 * x + 1];
      row[3 * std::size_t(x) + 2] = in[4 * x];
    }
    std::fwrite(row.data(), 1, row.size(), f);
  }
  std::fclose(f);
}

// After the cap fell at `fall`: how long until the pictures flow again as
// before it, in ms: the first shown picture from which, for a second, every
// gap between shown pictures is at most 200 ms and every glass to glass at
// most 50 ms over the median before the fall (`until` less `fall` when that
// never happens before `until`).
double settle_after_fall(const std::vector<FrameRecord>& frames, Instant from, Instant fall, Instant until) {
  std::vector<double> before;
  std::vector<std::pair<Instant, double>> after;
  for (const auto& f : frames) {
    if (!f.shown || !f.g2g_ms) continue;
    if (f.decoded >= from && f.decoded < fall) before.push_back(*f.g2g_ms);
    if (f.decoded >= fall && f.decoded < until) after.emplace_back(f.decoded, *f.g2g_ms);
  }
  const auto ms = [](Duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const double limit = percentile(before, 0.5) + 50;
  for (std::size_t i = 0; i < after.size(); ++i) {
    const Instant end = after[i].first + 1s;
    if (end > until) break;
    bool steady = true;
    Instant previous = after[i].first;
    for (std::size_t k = i; k < after.size() && after[k].first <= end && steady; ++k) {
      steady = after[k].second <= limit && ms(after[k].first - previous) <= 200;
      previous = after[k].first;
    }
    if (steady && ms(end - previous) <= 200) return ms(after[i].first - fall);
  }
  return ms(until - fall);
}

// After the cap rose again at `rise`: how long until the rate let through
// (in quarter seconds) first reached nine tenths of what it came to in the
// second half of the rest of the window, in ms.
double settle_after_rise(MediaTap& tap, Instant rise, Instant to) {
  constexpr Duration kBin = 250ms;
  const Instant half = rise + (to - rise) / 2;
  const double span_s = std::chrono::duration<double>(to - half).count();
  if (span_s <= 0) return 0;
  const double final_kbps = double(tap.bytes_between(half, to)) * 8 / 1000 / span_s;
  for (Instant at = rise; at + kBin <= to; at += kBin) {
    const double kbps = double(tap.bytes_between(at, at + kBin)) * 8 / 1000 / std::chrono::duration<double>(kBin).count();
    if (kbps >= 0.9 * final_kbps) return std::chrono::duration<double, std::milli>(at - rise).count();
  }
  return std::chrono::duration<double, std::milli>(to - rise).count();
}

// Holds `setting` for `length` and measures what reaches the receiver.
// `frames_csv`, when not empty, names a file that gets one line per frame,
// and the same name ending in ".ppm" the first picture shown after the
// settling.
Figures measure(const Receiving& r, const Setting& setting, Duration length, const std::string& frames_csv) {
  auto tap = std::make_shared<MediaTap>();
  auto trace = frames_csv.empty() ? nullptr : std::make_shared<PacketTrace>();
  r.relay->set_observer([tap, trace, repairs = r.repairs, swap = r.media_up](bool up, std::span<const std::uint8_t> b,
                                                                              bool admitted) {
    repairs->observe(up != swap, b, admitted);
    tap->observe(up != swap, b, admitted);
    if (trace) trace->observe(up != swap, b, admitted);
  });
  std::vector<FrameRecord> frames;
  std::pair<std::uint32_t, std::uint32_t> last_size{};
  r.decoding->on_frame = [&](const viewer::Frame& f, const Decoding::Outcome& o) {
    FrameRecord rec{f.released_at, Clock::now(), f.timestamp, f.key, o.shown, std::nullopt};
    if (o.time_code) rec.g2g_ms = double((wall_ms24() - *o.time_code) & 0xFFFFFF);
    if (o.shown) last_size = {o.width, o.height};
    frames.push_back(rec);
  };
  const auto status_count = [&] {
    std::lock_guard l(r.sink->mu);
    return r.sink->statuses.size();
  };

  const std::size_t statuses_before = status_count();
  const Instant began = Clock::now();
  const Instant from = began + length / 12, to = began + length - 1s;
  bool pictured = frames_csv.empty();
  r.decoding->on_picture = [&](const test::Picture& p) {
    if (pictured || Clock::now() < from) return;
    write_picture(frames_csv.substr(0, frames_csv.rfind('.')) + ".ppm", p);
    pictured = true;
  };
  std::size_t resent_before = 0, keyframes_before = 0;
  std::uint64_t repaired_before = 0;
  std::optional<int> applied;
  // The cap's integral over the window, in kbit.
  double cap_kbit = 0;
  Instant last = began;
  for (Instant now = began; now < began + length; now = Clock::now()) {
    const Phase p = setting.at(now - began, length);
    if (applied != p.id) {
      r.relay->set_up(r.media_up ? p.down : p.up);
      r.relay->set_down(r.media_up ? p.up : p.down);
      applied = p.id;
    }
    if (now > from && last < to)
      cap_kbit += p.cap_kbps * std::chrono::duration<double>(std::min(now, to) - std::max(last, from)).count();
    if (last <= from && now > from) {
      resent_before = r.repairs->came_again();
      keyframes_before = r.decoding->keyframes;
      repaired_before = fec_recovered(*r.sink);
    }
    last = now;
    if (r.carry) r.carry();
    r.decoding->pump();
    std::this_thread::sleep_for(2ms);
  }
  r.decoding->on_frame = nullptr;
  r.decoding->on_picture = nullptr;
  r.relay->set_up({});
  r.relay->set_down({});
  if (!frames_csv.empty()) {
    write_frames(frames_csv, frames, began);
    trace->write(frames_csv.substr(0, frames_csv.rfind('.')) + ".packets.csv", began);
  }

  Figures out;
  {
    std::lock_guard l(r.sink->mu);
    for (std::size_t i = statuses_before; i < r.sink->statuses.size(); ++i) {
      const auto& st = r.sink->statuses[i];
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
  out.keyframes = double(r.decoding->keyframes - keyframes_before);
  out.resent = double(r.repairs->came_again() - resent_before);
  out.fec_repaired = double(fec_recovered(*r.sink) - repaired_before);
  out.shown_fps = double(shown_at.size() - 1) / window_s;
  out.width = last_size.first;
  out.height = last_size.second;
  if (setting.falls_at > 0) {
    const auto at = [&](double share) {
      return began + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(length) * share);
    };
    out.settle_down_ms = settle_after_fall(frames, from, at(setting.falls_at), at(setting.rises_at));
    out.settle_up_ms = settle_after_rise(*tap, at(setting.rises_at), to);
  }
  return out;
}

// The fixture of the relay tests, driven by hand: a fresh host, relay and
// session per run.
class ImpairedRun : public SessionThroughRelay {
 public:
  // Streams `shape` through `setting` for `length`; none when the session
  // did not start.
  std::optional<Figures> run(const Shape& shape, const Setting& setting, std::uint64_t seed, Duration length,
                             const std::string& frames_csv = "") {
    relay_seed_ = seed;
    options_.max_fps = shape.fps;
    options_.auto_height = options_.max_height = shape.height;
    // The fixture's checks report through GoogleTest; outside a test what
    // counts is whether the stand-ins and the session came up.
    SetUp();
    std::optional<Figures> figures;
    if (realtime_) {
      start_session();
      // The host's log lines are read as they come: a full pipe would hold
      // the host up. With the frames kept, its log is kept beside them.
      if (controller_ && relay_ && decoding_.decoded > 0) {
        figures = measure({relay_.get(), &decoding_, sink_.get(), tap_, false,
                           [this] {
                             if (host_) host_->output();
                           }},
                          setting, length, frames_csv);
        if (host_ && !frames_csv.empty())
          if (std::FILE* log = std::fopen((frames_csv + ".host.log").c_str(), "w")) {
            std::fputs(host_->output().c_str(), log);
            std::fclose(log);
          }
      }
    }
    TearDown();
    return figures;
  }

 private:
  void TestBody() override {}
};

// Whether this run is the one inside the namespace the program made.
constexpr const char* kInsideNetns = "QS_IMPAIR_NETNS_INSIDE";
// Chromium's side of the veth pair made inside it.
constexpr const char* kChromiumSide = "10.42.0.1/24";

// The reference: headless Chromium's page answers a viewer session (over
// in-memory signalling the run carries to the page) with the synthetic
// picture at the shape's size and rate, through the relay in front of the
// session's loopback candidate.
class ChromiumRun {
 public:
  // Streams `shape` through `setting` for `length`; none, with `why`, when
  // Chromium or the session did not come up.
  std::optional<Figures> run(const Shape& shape, const Setting& setting, std::uint64_t seed, Duration length,
                             const std::string& frames_csv, std::string& why) {
    if (!std::filesystem::exists(test::kChromium)) {
      why = "no Chromium here";
      return std::nullopt;
    }
    if (!std::getenv(kInsideNetns)) {
      why = "needs the network namespace of its own the program could not make (unshare -n)";
      return std::nullopt;
    }
    const auto size = host::capture::synthetic_size(shape.height);
    std::vector<std::string> flags;
    if (const char* f = std::getenv("QS_IMPAIR_CHROMIUM_FLEXFEC"); f && std::string(f) == "1")
      flags.push_back("--force-fieldtrials=WebRTC-FlexFEC-03/Enabled/WebRTC-FlexFEC-03-Advertised/Enabled/");
    test::Chromium chromium(server_.port(), "host", flags,
                            "&w=" + std::to_string(size.width) + "&h=" + std::to_string(size.height) +
                                "&fps=" + std::to_string(shape.fps));
    if (server_.port() == 0 || !chromium.running()) {
      why = "Chromium did not start";
      return std::nullopt;
    }

    auto [signaling, host_end] = viewer::session::testing::signaling_pair(false);
    viewer::session::testing::ChromiumSignalling signals(server_, std::move(host_end));
    // The media go up, and the up model takes the seed as given: the same
    // model as our media's (the down model takes seed + 1).
    signals.relay_options.seed = seed + 1;
    signals.on_relay = [repairs = repairs_](impair::UdpRelay& relay) {
      relay.set_observer([repairs](bool up, std::span<const std::uint8_t> b, bool admitted) {
        repairs->observe(!up, b, admitted);
      });
    };
    const Settings settings = loopback_settings(rt_.context());
    viewer::Options options = small_loopback_options();
    options.max_fps = shape.fps;
    options.auto_height = options.max_height = shape.height;
    auto started = rt_.block_on(
        viewer::session::start_with(options, "S1", viewer::session::Relay{}, std::move(signaling), sink_, settings));
    if (!started) {
      why = "the session did not start: " + started.error().to_string();
      return std::nullopt;
    }
    controller_.emplace(std::move(*started));
    decoding_.keyframe_wanted = controller_->keyframe_wanted;

    std::optional<Figures> figures;
    const auto until = Clock::now() + 40s;
    while (Clock::now() < until && decoding_.decoded < 20) {
      signals.carry();
      decoding_.pump();
      std::this_thread::sleep_for(20ms);  // real network pacing, not a timer wait
    }
    if (signals.relay() && decoding_.decoded >= 20) {
      figures = measure({signals.relay(), &decoding_, sink_.get(), repairs_, true, [&] { signals.carry(); }}, setting,
                        length, frames_csv);
    } else {
      why = "no pictures from Chromium (relay " + std::string(signals.relay() ? "up" : "not started") + ", " +
            std::to_string(decoding_.decoded) + " decoded); its errors: " +
            ::testing::PrintToString(server_.take("error")) + "\nits log:\n" + chromium.log();
    }
    close(signals);
    signals.stop_relay();
    return figures;
  }

 private:
  bool ended() {
    std::lock_guard l(sink_->mu);
    for (const auto& s : sink_->statuses)
      if (std::holds_alternative<Status::Ended>(s)) return true;
    return false;
  }

  void close(viewer::session::testing::ChromiumSignalling& signals) {
    if (controller_) {
      (void)controller_->close.send(std::monostate{});
      const auto until = Clock::now() + 10s;
      while (Clock::now() < until && !ended()) {
        signals.carry();
        std::this_thread::sleep_for(20ms);
      }
    }
    controller_.reset();
    rt_.stop();
  }

  test::SignalServer server_;
  Runtime rt_{2};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  Decoding decoding_{sink_};
  std::shared_ptr<DownTap> repairs_ = std::make_shared<DownTap>();
  std::optional<viewer::Controller> controller_;
};

// Who streams the picture: ours, or the reference.
enum class Sender { ours, chromium };
const char* name(Sender s) { return s == Sender::ours ? "ours" : "chromium"; }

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
  state.counters["settle_down_ms"] = f.settle_down_ms;
  state.counters["settle_up_ms"] = f.settle_up_ms;
}

void BM_ImpairedPath(benchmark::State& state, Sender sender, Shape shape, Setting setting, std::uint64_t seed) {
  std::optional<Figures> f;
  std::string why = "the session did not start";
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const char* dir = std::getenv("QS_IMPAIR_FRAMES_DIR");
    const std::string csv = dir && *dir ? std::string(dir) + "/" + name(sender) + "-" + shape.name + "-" +
                                              setting.name + "-seed" + std::to_string(seed) + ".csv"
                                        : "";
    if (sender == Sender::ours)
      f = ImpairedRun().run(shape, setting, seed, run_length(), csv);
    else
      f = ChromiumRun().run(shape, setting, seed, run_length(), csv, why);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  if (!f) {
    state.SkipWithError(why.c_str());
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

double median(const std::vector<Figures>& runs, double Figures::*figure) {
  std::vector<double> v;
  for (const auto& f : runs) v.push_back(f.*figure);
  return percentile(v, 0.5);
}

// A column of the tables: its heading, its figure and the figure's format.
struct Column {
  const char* name;
  double Figures::*figure;
  const char* format;
};

// A table's heading: the row's names, then the columns'.
void print_heading(std::initializer_list<const char*> row, std::span<const Column> columns) {
  std::printf("|");
  for (const char* r : row) std::printf(" %s |", r);
  for (const auto& c : columns) std::printf(" %s |", c.name);
  std::printf("\n|");
  for (std::size_t i = 0; i < row.size() + columns.size(); ++i) std::printf("---|");
  std::printf("\n");
}

void print_runs_table() {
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
      {"last height", &Figures::height, "%.0f [%.0f-%.0f]"},
      {"settle down ms", &Figures::settle_down_ms, "%.0f [%.0f-%.0f]"},
      {"settle up ms", &Figures::settle_up_ms, "%.0f [%.0f-%.0f]"},
  };
  std::printf("\nMedian [min-max] over %d seeds, %lld s per setting (\"asked\": what the viewer asked of its sender)\n",
              seed_count(), static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(run_length()).count()));
  print_heading({"sender", "size", "setting", "runs"}, columns);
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

// "ours / Chromium's = ratio" of two medians ("-" for the ratio when both
// are 0, "inf" when only Chromium's is).
std::string ratio_cell(double ours, double reference, const char* format) {
  char a[48], b[48], r[48];
  std::snprintf(a, sizeof a, format, ours);
  std::snprintf(b, sizeof b, format, reference);
  if (reference != 0)
    std::snprintf(r, sizeof r, "%.2f", ours / reference);
  else
    std::snprintf(r, sizeof r, "%s", ours == 0 ? "-" : "inf");
  return std::string(a) + " / " + b + " = " + r;
}

void print_ratio_table() {
  static const Column columns[] = {
      {"given up", &Figures::given_up, "%.0f"},      {"freeze ms", &Figures::freeze_ms, "%.0f"},
      {"g2g p50 ms", &Figures::g2g_p50_ms, "%.0f"},  {"g2g p95 ms", &Figures::g2g_p95_ms, "%.0f"},
      {"rate share", &Figures::rate_share, "%.2f"},  {"kbit/s", &Figures::rate_kbps, "%.0f"},
      {"keyframes", &Figures::keyframes, "%.0f"},    {"resent", &Figures::resent, "%.0f"},
      {"FEC repaired", &Figures::fec_repaired, "%.0f"}, {"shown fps", &Figures::shown_fps, "%.1f"},
      {"settle down ms", &Figures::settle_down_ms, "%.0f"}, {"settle up ms", &Figures::settle_up_ms, "%.0f"},
  };
  bool any = false;
  for (const auto& [key, runs] : results())
    if (std::get<0>(key) == name(Sender::chromium)) any = true;
  if (!any) {
    std::printf("\nOurs beside Chromium's: no run of the reference\n");
    return;
  }
  std::printf(
      "\nOurs beside Chromium's: \"ours / Chromium's = ratio\" of the medians over the seeds. Below 1 is better for\n"
      "given up, freeze, glass to glass and keyframes; above 1 for rate share and shown fps; kbit/s, resent and\n"
      "FEC repaired describe the senders, they do not rank them.\n");
  print_heading({"size", "setting"}, columns);
  for (const auto& [key, ours] : results()) {
    const auto& [sender, shape, setting] = key;
    if (sender != name(Sender::ours)) continue;
    const auto reference = results().find({name(Sender::chromium), shape, setting});
    if (reference == results().end()) continue;
    std::printf("| %s | %s |", shape.c_str(), setting.c_str());
    for (const auto& c : columns)
      std::printf(" %s |", ratio_cell(median(ours, c.figure), median(reference->second, c.figure), c.format).c_str());
    std::printf("\n");
  }
}

// Runs this program again inside a network namespace of its own (the
// reference's Chromium needs an interface besides loopback there, and the
// runs then touch nothing outside): its exit status, or none when this is
// that run or no namespace can be made (the reference's runs then skip).
std::optional<int> run_inside_own_netns(int argc, char** argv) {
  if (std::getenv(kInsideNetns)) return std::nullopt;
  const auto probe = test::run_command({"unshare", "-n", "true"});
  if (!probe || !probe->status.success()) {
    std::fprintf(stderr, "cannot make a network namespace (unshare -n): Chromium's runs are skipped\n");
    return std::nullopt;
  }
  const auto self = current_executable();
  if (!self) return std::nullopt;
  SpawnOptions o;
  o.argv = {"unshare", "-n", "--", *self};
  for (int i = 1; i < argc; ++i) o.argv.push_back(argv[i]);
  o.env = environment_with({{kInsideNetns, "1"},
                            {"QUILLSTONE_DISABLE_PORT_MAPPING", "1"},
                            {"QUILLSTONE_REACHABILITY_STUN", ""},
                            {"QUILLSTONE_SESSION_STUN", ""}});
  auto child = spawn(o);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().to_string().c_str());
    return 1;
  }
  const auto status = child->wait();
  return status && status->success() ? 0 : 1;
}

// Inside the namespace: loopback up, and a veth pair whose one end is the
// interface Chromium gathers on.
bool set_up_own_netns() {
  const std::vector<std::vector<std::string>> commands = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "add", "qsimp0", "type", "veth", "peer", "name", "qsimp1"},
      {"ip", "addr", "add", kChromiumSide, "dev", "qsimp0"},
      {"ip", "link", "set", "qsimp0", "up"},
      {"ip", "link", "set", "qsimp1", "up"},
  };
  for (const auto& c : commands) {
    const auto r = test::run_command(c);
    if (!r || !r->status.success()) {
      std::string line;
      for (const auto& w : c) line += w + " ";
      std::fprintf(stderr, "%sfailed: %s\n", line.c_str(), r ? r->err.c_str() : r.error().to_string().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace qs::process_test

int main(int argc, char** argv) {
  using namespace qs::process_test;
  if (const auto status = run_inside_own_netns(argc, argv)) return *status;
  if (std::getenv(kInsideNetns) && !set_up_own_netns()) return 1;
  for (const auto& shape : kShapes)
    for (const auto& setting : settings())
      for (int seed = 1; seed <= seed_count(); ++seed)
        for (const Sender sender : {Sender::ours, Sender::chromium})
          benchmark::RegisterBenchmark((std::string("BM_ImpairedPath/") + name(sender) + "/" + shape.name + "/" +
                                        setting.name + "/seed:" + std::to_string(seed))
                                           .c_str(),
                                       BM_ImpairedPath, sender, shape, setting, std::uint64_t(seed))
              ->Iterations(1)
              ->UseManualTime()
              ->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_runs_table();
  print_ratio_table();
  return 0;
}
