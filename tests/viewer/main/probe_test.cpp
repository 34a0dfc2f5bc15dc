// The probe benchmark in-process: its summaries, stamp arithmetic and
// report, the sink's recording, and whole runs against a scripted session
// start on the virtual clock.
#include "viewer/main/probe.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <regex>

#include "tests/support/eventually.h"
#include "tests/viewer/main/scripted_start.h"
#include "viewer/session/state.h"

namespace qs::viewer::main {
namespace {

using namespace std::chrono_literals;
using protocol::JsonValue;
using test::eventually;

// Checks the probe benchmark from the bottom up: expected JSON text pins the statistics, then a
// Probe is fed frames and statuses by hand, then probe() runs as a coroutine with its services
// replaced. A stamp travels in a frame's RTP timestamp and the scripted decode hands it back, so a
// test chooses each decode result. In whole runs the coroutine works on the runtime's threads
// while the test thread moves the virtual clock, so a test first waits until the session's sink
// exists and only then advances time or feeds it.
std::vector<double> one_to(int n) {
  std::vector<double> v;
  for (int i = n; i >= 1; --i) v.push_back(i);  // unsorted on purpose
  return v;
}

// Percentiles are real samples picked by rank, not interpolated: for {2, 1} the p50 rank is
// ceil(0.5 * 2) = 1, giving 1.0, and the p95 rank is ceil(0.95 * 2) = 2, giving 2.0. Only the mean
// is rounded to one decimal, so 12.34 keeps its digits as max but becomes 12.3 as mean. No samples
// give null, not an object of zeros.
TEST(ProbeSummary, NearestRankAndRoundedMean) {
  const struct {
    const char* name;
    std::vector<double> samples;
    std::string summary;
  } cases[] = {
      {"none", {}, "null"},
      {"one sample", {12.34}, R"({"max":12.34,"mean":12.3,"p50":12.34,"p95":12.34,"p99":12.34,"samples":1})"},
      {"one to a hundred", one_to(100), R"({"max":100.0,"mean":50.5,"p50":50.0,"p95":95.0,"p99":99.0,"samples":100})"},
      {"one and two", {2, 1}, R"({"max":2.0,"mean":1.5,"p50":1.0,"p95":2.0,"p99":2.0,"samples":2})"},
      // Halves of the mean round away from zero: 0.25 -> 0.3.
      {"half rounds up", {0.2, 0.3}, R"({"max":0.3,"mean":0.3,"p50":0.2,"p95":0.3,"p99":0.3,"samples":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(protocol::print_value(summarize(c.samples)), c.summary);
  }
}

// A stamp holds only the low 24 bits of a millisecond clock, so the age is the difference modulo
// 16,777,216. In the first case 200 - 16,777,000 is negative, and adding 16,777,216 gives 416. The
// last case is the greatest age that can be told apart; one millisecond more would read as 0.
TEST(ProbeStamp, AgeModuloTwoToTheTwentyFour) {
  // Dividing and multiplying back clears the low 24 bits, so whatever a case adds to this value is
  // exactly what the clock shows modulo 2^24.
  const std::uint64_t high = std::uint64_t{1'734'000'000'000} / 16'777'216 * 16'777'216;
  const struct {
    std::uint64_t now_ms;
    std::int64_t stamp;
    double age;
  } cases[] = {
      {high + 200, 16'777'000, 416},  // the clock wrapped after the stamp
      {high + 5'000, 4'990, 10},
      {high + 7, 7, 0},
      {high, 16'777'215, 1},
      {high + 16'777'215, 0, 16'777'215},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(stamp_age_ms(c.now_ms, c.stamp), c.age);
  }
}

// Compares the whole printed text, so a changed key order or number format fails as well as a
// wrong value.
TEST(ProbeReport, TwelveKeysInOrder) {
  ProbeSamples s;
  s.stamp_to_decoded_ms = {30, 10, 20};
  s.decode_ms = {2.5};
  // The two stats differ in what they leave unset: only a has a round trip and only b a host frame
  // age. Each of those summaries must then count one sample, while fps and bitrate count two; an
  // unset value must not enter as zero.
  VideoStats a;
  a.fps = 60;
  a.kbps = 8000;
  a.rtt_ms = 4.0;
  VideoStats b;
  b.fps = 58;
  b.kbps = 7000;
  b.host_frame_age_ms = 9.0;
  b.fec_recovered = 3;
  b.frames_dropped = 2;
  b.losses = 1;
  s.stats = {a, b};
  const std::string text = protocol::print_value(probe_report(s, 500, 4, 5));
  EXPECT_EQ(text,
            R"({"bitrateKbps":{"max":8000.0,"mean":7500.0,"p50":7000.0,"p95":8000.0,"p99":8000.0,"samples":2},)"
            R"("decodeFailures":5,)"
            R"("decodeMs":{"max":2.5,"mean":2.5,"p50":2.5,"p95":2.5,"p99":2.5,"samples":1},)"
            R"("fecRecovered":3,)"
            R"("fps":{"max":60.0,"mean":59.0,"p50":58.0,"p95":60.0,"p99":60.0,"samples":2},)"
            R"("frames":500,"framesDropped":2,"framesLost":1,)"
            R"("hostFrameAgeMs":{"max":9.0,"mean":9.0,"p50":9.0,"p95":9.0,"p99":9.0,"samples":1},)"
            R"("pingMs":{"max":4.0,"mean":4.0,"p50":4.0,"p95":4.0,"p99":4.0,"samples":1},)"
            R"("stampMisses":4,)"
            R"("stampToDecodedMs":{"max":30.0,"mean":20.0,"p50":20.0,"p95":30.0,"p99":30.0,"samples":3}})");
  // Nothing recorded: null summaries, zero counters.
  EXPECT_EQ(protocol::print_value(probe_report({}, 0, 0, 0)),
            R"({"bitrateKbps":null,"decodeFailures":0,"decodeMs":null,"fecRecovered":0,"fps":null,"frames":0,)"
            R"("framesDropped":0,"framesLost":0,"hostFrameAgeMs":null,"pingMs":null,"stampMisses":0,)"
            R"("stampToDecodedMs":null})");
}

// A decode that answers the stamp carried in the frame's RTP timestamp
// (kNoStamp, kDecodeFailed or the stamp itself).
std::int64_t scripted_decode(const Frame& f) { return static_cast<std::int32_t>(f.timestamp); }

// Going through int32 keeps the sign: -1 is stored as 4294967295, and scripted_decode casts it
// back to -1. The stamp must fit in 32 bits, which every 24-bit stamp does.
Frame stamped(std::int64_t stamp) {
  Frame f;
  f.timestamp = static_cast<std::uint32_t>(static_cast<std::int32_t>(stamp));
  return f;
}

// Six frames are handed over, but only the four between the two set_measuring calls can add to
// samples, misses or failures. The frames counter ignores that window and reaches 6.
TEST(ProbeSink, RecordsOnlyWhileMeasuring) {
  // The wall clock's low 24 bits are 200.
  VirtualClock clock(WallTime(std::chrono::milliseconds(std::int64_t{103'000} * 16'777'216 + 200)));
  Lines err;
  Probe p(scripted_decode, clock, [&](std::string_view l) { err.add(l); });
  VideoStats st;
  st.fps = 30;
  p.frame(stamped(100));  // warm-up: counted, not recorded
  p.status(Status::Stats{st});
  p.set_measuring(true);
  // The only frame here that yields samples: with the clock's low bits at 200 its age is 200 -
  // 16,777,000 + 16,777,216 = 416 ms. The miss and the two failures that follow add to their own
  // counters and leave decodeMs at one sample.
  p.frame(stamped(16'777'000));
  p.frame(stamped(kNoStamp));
  p.frame(stamped(kDecodeFailed));
  p.frame(stamped(kDecodeFailed));
  p.status(Status::Stats{st});
  // A status other than Stats must record nothing, so fps still ends with one sample.
  p.status(Status::Connected{});
  p.set_measuring(false);
  p.frame(stamped(100));
  p.status(Status::Stats{st});
  const JsonValue r = p.report();
  EXPECT_EQ(r["frames"], 6);
  EXPECT_EQ(r["stampMisses"], 1);
  EXPECT_EQ(r["decodeFailures"], 2);
  EXPECT_EQ(r["stampToDecodedMs"]["samples"], 1);
  EXPECT_EQ(r["stampToDecodedMs"]["max"], 416.0);
  EXPECT_EQ(r["decodeMs"]["samples"], 1);
  EXPECT_EQ(r["fps"]["samples"], 1);
  // The stats sent above never set a round trip, so the summary stays null although one Stats was
  // recorded.
  EXPECT_TRUE(r["pingMs"].is_null());
  EXPECT_TRUE(err.get().empty());
  // The end is reported even though measuring is off: it prints one line on the error output and
  // raises the ended() signal.
  p.status(Status::Ended{"The host ended the session"});
  EXPECT_EQ(err.get(), std::vector<std::string>{"probe session ended: The host ended the session"});
  EXPECT_TRUE(p.ended().take());
}

TEST(ProbeSink, AwaitedFramesDecodeOffTheRuntime) {
  // One thread, so the id the coroutine returns stands for the whole runtime; with more, a decode
  // on another runtime thread would pass unnoticed.
  Runtime rt{1};
  VirtualClock clock;
  std::mutex mu;
  std::vector<std::thread::id> decoders;
  auto decode = [&](const Frame& f) {
    std::lock_guard l(mu);
    decoders.push_back(std::this_thread::get_id());
    return scripted_decode(f);
  };
  auto p = std::make_shared<Probe>(decode, clock, [](std::string_view) {});
  p->set_measuring(true);
  // The probe comes in as a parameter and not as a capture: parameters are copied into the
  // coroutine's frame, while captures live in the lambda object and can be gone when the coroutine
  // resumes.
  auto body = [](std::shared_ptr<Probe> p) -> Task<std::thread::id> {
    for (std::int64_t s : {1, 2, 3}) {
      auto handing = p->frame_awaited(stamped(s));
      co_await std::move(handing);
    }
    co_return std::this_thread::get_id();
  };
  const auto runtime_thread = asio::co_spawn(rt.context(), body(p), asio::use_future).get();
  ASSERT_EQ(decoders.size(), 3u);
  for (const auto& id : decoders) EXPECT_NE(id, runtime_thread);
  EXPECT_EQ(p->report()["frames"], 3);
  EXPECT_EQ(p->report()["stampToDecodedMs"]["samples"], 3);
}

// Runs probe() with a scripted session, captured output and a clock that moves only when a test
// moves it.
class ProbeRun : public ::testing::Test {
 protected:
  ProbeServices services() {
    ProbeServices s;
    // Both channels lose their far ends when this lambda returns. That does no harm here, because
    // the start below ignores the Signaling it is given.
    s.signaling = [] {
      auto [out_tx, out_rx] = unbounded_channel<protocol::SignalMessage>();
      auto [in_tx, in_rx] = unbounded_channel<protocol::SignalMessage>();
      return Result<Signaling>(Signaling{std::nullopt, std::move(out_tx), std::move(in_rx)});
    };
    // Called on a runtime thread, hence the lock. The id is stored before the scripted session
    // starts, so a test that has seen sink() become non-null can read it.
    s.start = [this](Options o, std::string id, Signaling, std::shared_ptr<Sink> sink) {
      {
        std::lock_guard l(mu);
        session_id = id;
      }
      return fake.start(std::move(o), std::move(sink));
    };
    s.out = [this](std::string_view l) { out.add(l); };
    s.err = [this](std::string_view l) { err.add(l); };
    s.decode = scripted_decode;
    s.clock = &clock;
    return s;
  }
  std::future<Result<void>> run(std::uint64_t seconds) {
    return asio::co_spawn(rt.context(), probe(Options{}, seconds, services()), asio::use_future);
  }
  // The limit is real time, not the virtual clock's. An expected end returns as soon as it is
  // ready; a check that the run has not ended costs the full limit.
  static bool ends(std::future<Result<void>>& f, std::chrono::milliseconds limit = 2s) {
    return f.wait_for(limit) == std::future_status::ready;
  }
  void advance_to(Duration at) { steps.to(at); }
  bool ends_by_advancing(std::future<Result<void>>& f, Duration at_most) { return steps.ends(f, at_most); }
  std::shared_ptr<Sink> sink() { return fake.started_sink(); }
  std::vector<std::string> reports() {
    std::vector<std::string> r;
    for (const auto& l : out.get())
      if (l.rfind("REPORT ", 0) == 0) r.push_back(l.substr(7));
    return r;
  }

  VirtualClock clock;
  // Built from clock, so it has to be declared after it.
  ClockSteps steps{clock};
  ScriptedStart fake;
  std::mutex mu;
  std::optional<std::string> session_id;
  Lines out;
  Lines err;
  // Stopped first: the scripted session's tasks use the members above.
  Runtime rt{2};
};

// The 4 s warm-up and 3 s of measuring make 7 s. Stopping at 4.5 s puts the second frame inside
// the measured span, and up to 3 s more carries the run past its end. The report then counts both
// frames but holds one stamp sample.
TEST_F(ProbeRun, MeasuresAfterTheWarmUpThenReportsAndCloses) {
  auto f = run(3);
  ASSERT_TRUE(eventually([&] { return sink() != nullptr; }));
  // The session id has the form of a random UUID: version digit 4, and a variant digit of 8, 9, a
  // or b.
  EXPECT_TRUE(std::regex_match(*session_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  sink()->frame(stamped(5));  // warm-up
  advance_to(4500ms);
  VideoStats st;
  st.fps = 60;
  st.kbps = 9000;
  sink()->status(Status::Stats{st});
  sink()->frame(stamped(5));
  EXPECT_TRUE(reports().empty());
  ASSERT_TRUE(ends_by_advancing(f, 3s));
  EXPECT_TRUE(f.get());
  EXPECT_GE(steps.moved, 7s);
  EXPECT_EQ(fake.closes.load(), 1);
  ASSERT_EQ(reports().size(), 1u);
  const JsonValue r = JsonValue::parse(reports()[0]);
  EXPECT_EQ(r["frames"], 2);
  EXPECT_EQ(r["stampToDecodedMs"]["samples"], 1);
  EXPECT_EQ(r["fps"]["p50"], 60.0);
  EXPECT_EQ(err.get(), std::vector<std::string>{"probe session ended: Closed"});
}

TEST_F(ProbeRun, AnEndInTheWarmUpReportsEmptySummariesAfterFourSeconds) {
  fake.ends_at_once = "Signaling closed";
  // The longest span that can be asked for: a session that has already ended must not be measured,
  // so the run finishes between 3.9 s and 4.1 s whatever the span.
  auto f = run(std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(eventually([&] { return !err.get().empty(); }));
  advance_to(3900ms);
  EXPECT_FALSE(ends(f, 100ms));
  EXPECT_TRUE(reports().empty());
  ASSERT_TRUE(ends_by_advancing(f, 200ms));
  EXPECT_TRUE(f.get());
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0],
            R"({"bitrateKbps":null,"decodeFailures":0,"decodeMs":null,"fecRecovered":0,"fps":null,"frames":0,)"
            R"("framesDropped":0,"framesLost":0,"hostFrameAgeMs":null,"pingMs":null,"stampMisses":0,)"
            R"("stampToDecodedMs":null})");
  EXPECT_EQ(err.get().front(), "probe session ended: Signaling closed");
}

TEST_F(ProbeRun, ZeroSecondsReportsRightAfterTheWarmUp) {
  auto f = run(0);
  ASSERT_TRUE(eventually([&] { return sink() != nullptr; }));
  advance_to(3900ms);
  EXPECT_FALSE(ends(f, 100ms));
  ASSERT_TRUE(ends_by_advancing(f, 300ms));
  EXPECT_TRUE(f.get());
  EXPECT_EQ(reports().size(), 1u);
}

// After its close request the probe waits for the session's end, but no longer than 2 s. This
// session never answers, so the wait has to run out and the run still succeeds.
TEST_F(ProbeRun, ASilentSessionIsGivenTwoSeconds) {
  fake.answers_close = false;
  auto f = run(0);
  ASSERT_TRUE(eventually([&] { return sink() != nullptr; }));
  advance_to(4s);
  ASSERT_TRUE(eventually([&] {
    clock.advance(0ms);
    return fake.closes.load() == 1;
  }));
  // The timeout must be armed before time moves. If the clock jumped first, the 2 s would start
  // later and the two steps of 1900 ms and 100 ms would not reach their end.
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
  clock.advance(1900ms);
  EXPECT_FALSE(ends(f, 100ms));
  clock.advance(100ms);
  ASSERT_TRUE(ends(f));
  EXPECT_TRUE(f.get());
}

// The clock is never advanced, so the run can only end if a failed start skips the warm-up. The
// start's error comes back unchanged, and nothing at all goes to standard output.
TEST_F(ProbeRun, AFailedStartPrintsNoReport) {
  fake.fails = true;
  fake.failure = "failed to spawn thread";
  auto f = run(5);
  ASSERT_TRUE(ends(f));
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "failed to spawn thread");
  EXPECT_TRUE(out.get().empty());
}

}  // namespace
}  // namespace qs::viewer::main
