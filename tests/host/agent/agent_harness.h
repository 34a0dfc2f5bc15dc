// A whole agent run on one thread and the virtual clock: the signalling
// handle's two queues stand in for the realtime connection (the test puts
// viewer envelopes in and opens what the host seals), and every neighbour is
// a fake the test scripts and observes.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <map>

#include "base/log.h"
#include "host/agent/agent.h"
#include "tests/transport/signaling/log_capture.h"
#include "tools/local-services/viewer_simulator.h"
#include "transport/signaling/ticket.h"

namespace qs::host::agent::testing {

using protocol::JsonValue;
using protocol::SignalMessage;
using namespace std::chrono_literals;

// The handle's HostSecurity and viewer() are both built from kToken and kDevice, so what one side
// seals the other can open.
inline constexpr std::string_view kToken = "agent-token-loop";
inline constexpr std::string_view kDevice = "device-loop";
// Unix seconds at which the virtual clock starts. Expected times follow from it: a beat answered
// 20 s into a run is stamped (kWallStart + 20) * 1000 ms.
inline constexpr std::uint64_t kWallStart = 1'700'000'000;

// What a fake session was asked to do.
struct SessionLog {
  // The offer and answer steps in call order, with the SDP after the verb, as in "parse v=0".
  // Candidates, close and start_events have fields of their own and do not appear here.
  std::vector<std::string> calls;
  std::vector<protocol::IceCandidateInit> candidates;
  bool closed = false;
  // Set by the session's destructor, while `closed` is set by close(). A session dropped without
  // closing therefore shows released but not closed.
  bool released = false;
  int events_started = 0;
};

// One script serves all sessions of a factory and is held by reference, so a flag changed in
// mid-test also affects sessions that are already built.
struct SessionScript {
  std::string answer = "v=0\r\na=ssrc-group:FEC 11 22\r\na=ssrc-group:FEC-FR 33 44\r\n";
  // Checked after the gate but before the log and flag exist: a failed build shows up in `builds`
  // and `starts` but adds nothing to `logs` or `connected`.
  std::optional<Error> build_error;
  bool fail_parse = false;
  bool fail_remote = false;
  bool fail_answer = false;
  bool fail_local = false;
  // Building waits for a value on this queue when set.
  std::shared_ptr<Receiver<bool>> build_gate;
};

// Each scripted step records its call before it looks at its failure flag, so a refused step is
// still the last entry in the log. The script lives inside the factory, which must outlive the
// session.
class FakeSession final : public ViewerSession {
 public:
  FakeSession(std::string id, std::shared_ptr<SessionLog> log, SessionScript& script,
              std::shared_ptr<std::atomic<bool>> connected, SessionStart start)
      : id_(std::move(id)), log_(std::move(log)), script_(script), connected_(std::move(connected)),
        start_(std::move(start)) {}
  ~FakeSession() override { log_->released = true; }

  const std::string& id() const override { return id_; }
  // Reads the flag the test flips through FakeFactory::connected. Nothing in the fakes sets it, so
  // a session stays unconnected until the test says otherwise.
  bool connected() const override { return connected_->load(); }
  Result<void> parse_offer(const std::string& sdp) override {
    log_->calls.push_back("parse " + sdp);
    if (script_.fail_parse) return fail("bad sdp line 1");
    return {};
  }
  Task<Result<void>> set_remote_offer(const std::string& sdp) override {
    log_->calls.push_back("remote " + sdp);
    if (script_.fail_remote) co_return fail("remote refused");
    co_return Result<void>();
  }
  Task<Result<std::string>> create_answer() override {
    log_->calls.push_back("answer");
    if (script_.fail_answer) co_return fail("no codecs");
    co_return script_.answer;
  }
  Task<Result<void>> set_local_answer(const std::string& sdp) override {
    log_->calls.push_back("local " + sdp);
    if (script_.fail_local) co_return fail("local refused");
    co_return Result<void>();
  }
  Task<Result<void>> add_candidate(const protocol::IceCandidateInit& c) override {
    log_->candidates.push_back(c);
    co_return Result<void>();
  }
  void start_events() override { ++log_->events_started; }
  Task<void> close() override {
    log_->closed = true;
    co_return;
  }
  SessionStart& start() { return start_; }

 private:
  std::string id_;
  std::shared_ptr<SessionLog> log_;
  SessionScript& script_;
  std::shared_ptr<std::atomic<bool>> connected_;
  SessionStart start_;
};

class FakeFactory final : public SessionFactory {
 public:
  Task<Result<std::unique_ptr<ViewerSession>>> build(SessionStart start) override {
    builds.push_back(start.session_id);
    // Copied here because the original is moved into the session below; tests read the settings
    // the agent passed from this copy.
    starts.push_back(start);
    // Only the arrival matters: a false opens the gate just as a true does.
    if (script.build_gate) (void)co_await script.build_gate->recv();
    if (script.build_error) co_return fail(*script.build_error);
    auto log = std::make_shared<SessionLog>();
    // Keyed by session id, so a second build with the same id replaces the entry. The earlier
    // session keeps its own log through its shared pointer.
    logs[start.session_id] = log;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    connected[start.session_id] = flag;
    // A separate copy, because constructor parameters are initialised in no fixed order: passing
    // start.session_id next to std::move(start) could read a string that has already been moved
    // from.
    std::string id = start.session_id;
    std::unique_ptr<ViewerSession> s = std::make_unique<FakeSession>(id, log, script, flag, std::move(start));
    co_return std::move(s);
  }
  SessionScript script;
  std::vector<std::string> builds;
  std::vector<SessionStart> starts;
  std::map<std::string, std::shared_ptr<SessionLog>> logs;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> connected;
};

class FakeInput final : public InputLink {
 public:
  Task<void> hand_over(bool end_of_run) override {
    hand_overs.push_back(end_of_run);
    co_return;
  }
  std::vector<bool> hand_overs;
};

class FakePortMapping final : public PortMapping {
 public:
  void start(asio::any_io_executor, const std::string& device_id) override { started_for.push_back(device_id); }
  // Returns whatever `record` holds at the moment of the call, so a test simulates a reachability
  // change by editing the field during a run.
  local::reachability::Reachability current() const override { return record; }
  Task<void> unmap() override {
    ++unmaps;
    co_return;
  }
  local::reachability::Reachability record = local::reachability::Reachability::initial();
  std::vector<std::string> started_for;
  int unmaps = 0;
};

// `at` is the virtual time at which the beat was started, not when it was answered.
struct Beat {
  HeartbeatInput input;
  Instant at{};
};

struct WrittenStatus {
  local::runtime_status::RuntimeStatus status;
  Instant at{};
};

// SetUp wires the fakes into options_, the test adjusts config_, options_ and the fakes, and
// start() launches the run. From then on the agent moves only while the test is inside a call that
// drives ctx_, such as start(), advance(), deliver() or reply_beat(). Between those calls nothing
// runs, so expectations can read the fakes without locks.
class AgentHarness : public ::testing::Test {
 public:
  void SetUp() override {
    // A skip still leads to TearDown, which does nothing then because started_ is false.
    if (!signaling::development_keys()) GTEST_SKIP() << "needs a build with QS_DEVELOPMENT_KEYS";
    // The log sink outlives a single test, so its present length marks where this test's lines
    // begin.
    log_from_ = signaling::testing::log_sink().lines().size();
    config_.api_base = "http://127.0.0.1:9";
    config_.pairing = local::Pairing{std::string(kDevice), "Studio \"Mac\"", std::string(kToken), "chan-loop",
                                   local::RealtimeConfig{"http://127.0.0.1:9", "anon"}};
    // The test keeps the opposite end of each queue: it receives from outgoing_ and sends into
    // incoming_. Resetting incoming_ is how a test ends signalling.
    auto [out_tx, out_rx] = channel<JsonValue>(signaling::kQueueRoom);
    auto [in_tx, in_rx] = channel<JsonValue>(signaling::kQueueRoom);
    outgoing_ = std::move(out_rx);
    incoming_ = std::move(in_tx);
    // Shared so that both the start_signaling lambda and security_before_start() can reach the
    // handle. The lambda moves the handle out, so it serves one run only.
    handle_ = std::make_shared<std::optional<SignalingHandle>>(
        SignalingHandle{HostSecurity(as_bytes(kToken), std::string(kDevice)),
                                   std::move(out_tx), std::move(in_rx), ready_});
    auto [stop_tx, stop_rx] = channel<bool>(1);
    stop_ = std::move(stop_tx);
    auto [beat_tx, beat_rx] = channel<Result<account::HeartbeatResponse>>(16);
    beat_replies_ = std::move(beat_tx);
    auto beat_rx_shared = std::make_shared<Receiver<Result<account::HeartbeatResponse>>>(std::move(beat_rx));

    options_.clock = &clock_;
    // Zero names no fixed port, so runs do not compete for one. Tests of the single-instance check
    // put in a port taken by held_port().
    options_.instance_port = 0;
    options_.watch_sigint = false;
    options_.stop_requests = std::move(stop_rx);
    // Counts up from zero, which gives each test the same sequence.
    options_.random = [this] { return random_++; };
    options_.neighbours.sessions = factory_;
    options_.neighbours.port_mapping = ports_;
    options_.neighbours.start_input = [this]() -> Result<std::shared_ptr<InputLink>> {
      // Read when the agent asks for input, so a test can set input_error_ after SetUp and before
      // start().
      if (input_error_) return fail(*input_error_);
      return std::shared_ptr<InputLink>(input_);
    };
    options_.neighbours.speaker_mute = [this](asio::any_io_executor) { ++speaker_mute_calls_; };
    // Succeeds with a null client, which is enough because the heartbeat and email hooks below do
    // not use one.
    options_.service_client = [](const std::string&) -> Result<std::shared_ptr<const account::Client>> {
      return std::shared_ptr<const account::Client>();
    };
    options_.start_signaling = [handle = handle_](asio::any_io_executor, const local::Pairing&) {
      return std::move(**handle);
    };
    // The coroutine reads its captures through the lambda object, so that object has to live until
    // the task ends.
    options_.heartbeat = [this, beat_rx_shared](HeartbeatInput in) -> Task<Result<account::HeartbeatResponse>> {
      // Recorded before waiting for the reply, so beats_.size() also counts a beat that is still
      // outstanding.
      beats_.push_back(Beat{std::move(in), clock_.now()});
      auto reply = co_await beat_rx_shared->recv();
      // An empty result means the sender is gone. Throwing lets a test end the heartbeat task by
      // exception, simply by resetting beat_replies_.
      if (!reply) throw std::runtime_error("no reply scripted");
      co_return std::move(*reply);
    };
    options_.write_status = [this](local::runtime_status::RuntimeStatus& st) -> Task<void> {
      written_.push_back(WrittenStatus{st, clock_.now()});
      co_return;
    };
    options_.read_account_email = [this](std::string) -> Task<std::optional<std::string>> {
      co_return stored_email_;
    };
    options_.save_account_email = [this](std::string, std::string email) -> Task<Result<void>> {
      // Recorded before the scripted failure, so saved_emails_ lists attempts and not only
      // successes.
      saved_emails_.push_back(email);
      if (save_fails_) co_return fail("disk full");
      co_return Result<void>();
    };
    options_.footprint = [this]() -> Task<std::optional<std::uint64_t>> { co_return footprint_; };
    options_.restart_host = [this] { ++restarts_; };
  }

  // Ends a run the test left going, so that its coroutines finish while the clock and the fakes
  // they refer to still exist.
  void TearDown() override {
    if (started_ && !result_) {
      stop_.try_send(true);
      drive();
    }
  }

  // Returns once the agent has nothing ready to do, or has ended. Changes to options_ must come
  // first, since body() moves it into the run.
  void start() {
    started_ = true;
    asio::co_spawn(ctx_, body(), asio::detached);
    drive();
  }
  Task<void> body() {
    auto agent = run(config_, std::move(options_));
    auto r = co_await std::move(agent);
    // An empty result_ thus means the run is still going; tests check that before they look at the
    // Result inside.
    result_.emplace(std::move(r));
  }

  // An io_context that runs out of work is stopped, and poll() would then do nothing, hence the
  // restart before each round. The loop ends when a round runs no handler; the cap of 1000 rounds
  // keeps handlers that repost themselves from hanging the test.
  void drive() {
    for (int i = 0; i < 1000; ++i) {
      ctx_.restart();
      if (ctx_.poll() == 0) break;
    }
  }
  // The clock gets drive() as a callback so the agent can react during the advance; the second
  // drive() drains what is ready at the end.
  void advance(Duration d) {
    clock_.advance(d, [this] { drive(); });
    drive();
  }

  // Viewer side.
  local_services::ViewerSession viewer(const std::string& session_id) {
    return local_services::ViewerSession::admitted(kToken, std::string(kDevice), session_id, kWallStart + 100);
  }
  // The assertion is fatal only to this helper: if the queue is full the test is marked failed,
  // but its body goes on.
  void deliver(const JsonValue& envelope) {
    JsonValue copy = envelope;
    ASSERT_EQ(incoming_.try_send(std::move(copy)), SendResult::Sent);
    drive();
  }
  // Everything the host has sealed so far, opened by `v` (others' envelopes skipped).
  // The host's key state before the run takes it over.
  HostSecurity& security_before_start() { return (*handle_)->security; }

  // Empties the queue in rounds, then opens the envelopes for `v` and keeps the others in sealed_
  // for a later call with another viewer. Opened envelopes are dropped, so a second call returns
  // only newer messages.
  std::vector<SignalMessage> received_by(local_services::ViewerSession& v) {
    std::vector<SignalMessage> out;
    for (;;) {
      std::size_t n = 0;
      while (auto env = outgoing_.try_recv()) {
        sealed_.push_back(*env);
        ++n;
      }
      if (n == 0) break;
      drive();  // the loop may have waited for room
    }
    std::vector<JsonValue> rest;
    for (auto& env : sealed_) {
      if (env.value("sessionId", "") != v.session_id()) {
        rest.push_back(env);
        continue;
      }
      auto m = v.open(env);
      EXPECT_TRUE(m) << m.error().to_string();
      if (m) out.push_back(*m);
    }
    sealed_ = std::move(rest);
    return out;
  }
  // The reply waits in a queue, so it answers the outstanding beat or, if there is none, the next
  // one.
  void reply_beat(Result<account::HeartbeatResponse> r) {
    ASSERT_EQ(beat_replies_.try_send(std::move(r)), SendResult::Sent);
    drive();
  }
  static account::HeartbeatResponse ok(std::uint64_t next = 20, std::optional<std::string> email = std::nullopt) {
    return account::HeartbeatResponse{true, next, std::move(email)};
  }

  std::vector<std::string> log_lines() const {
    auto all = signaling::testing::log_sink().lines();
    // The min keeps the start iterator within range should the sink hold fewer lines than it did
    // at SetUp.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(log_from_, all.size())), all.end()};
  }
  std::size_t count_logged(const std::string& text) const {
    std::size_t n = 0;
    // Adds one for each matching line, however often the text occurs in it.
    for (auto& l : log_lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool logged(const std::string& text) const { return count_logged(text) > 0; }

  boost::asio::io_context ctx_;
  VirtualClock clock_{WallTime(std::chrono::seconds(kWallStart))};
  local::Config config_ = local::Config::defaults();
  AgentOptions options_;
  // Shared with the signalling handle; storing true here is what makes signaling_ready appear in a
  // later status.
  std::shared_ptr<std::atomic<bool>> ready_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::optional<SignalingHandle>> handle_;
  Receiver<JsonValue> outgoing_;
  Sender<JsonValue> incoming_;
  std::vector<JsonValue> sealed_;
  Sender<bool> stop_;
  Sender<Result<account::HeartbeatResponse>> beat_replies_;
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  std::shared_ptr<FakePortMapping> ports_ = std::make_shared<FakePortMapping>();
  std::shared_ptr<FakeInput> input_ = std::make_shared<FakeInput>();
  std::optional<Error> input_error_;
  int speaker_mute_calls_ = 0;
  std::vector<Beat> beats_;
  std::vector<WrittenStatus> written_;
  std::optional<std::string> stored_email_;
  std::vector<std::string> saved_emails_;
  bool save_fails_ = false;
  // 100 MB, well under the 2,048 MB limit that applies without a viewer. An empty value stands for
  // a footprint that cannot be read.
  std::optional<std::uint64_t> footprint_ = 100ull << 20;
  int restarts_ = 0;
  std::uint32_t random_ = 0;
  bool started_ = false;
  std::optional<Result<void>> result_;
  std::size_t log_from_ = 0;
};

}  // namespace qs::host::agent::testing
