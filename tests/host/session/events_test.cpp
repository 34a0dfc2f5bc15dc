// The session event task on the virtual clock, with fake channels, fake
// channel and media tasks and a recording display: channels by label, the
// first connection, the 15 s recovery, teardown order and the candidates
// sent to the viewer.
#include <gtest/gtest.h>

#include <mutex>

#include "host/session/events.h"
#include "tests/host/session/support.h"
#include "tests/support/log_capture.h"

namespace qs::host::session {
namespace {

// Log lines are captured from the start of the program.
[[maybe_unused]] const bool kCapturing = (test::log_lines(), true);

using namespace std::chrono_literals;
using peer::PeerConnectionState;
using testing::Loop;
using testing::run_until;

// A data channel whose events the test writes.
struct FakeChannel {
  // The channel has no transport beneath it: both pointers it is built with are null. The tests
  // therefore rely on just its identity, its label and the events pushed in through the sender.
  // The sender must stay alive as long as the channel should look open, which is why tests keep
  // the whole struct.
  std::shared_ptr<datachannel::DataChannel> channel;
  Sender<datachannel::ChannelEvent> events;
  explicit FakeChannel(std::string label) {
    auto [tx, rx] = channel_of();
    datachannel::ChannelInfo info;
    info.label = std::move(label);
    channel = std::make_shared<datachannel::DataChannel>(nullptr, nullptr, info, std::move(rx));
    events = std::move(tx);
  }
  static std::pair<Sender<datachannel::ChannelEvent>, Receiver<datachannel::ChannelEvent>> channel_of() {
    // Room for 16 events. The tests queue at most two on one channel, so the non-waiting try_send
    // calls, whose results are not checked, have space.
    return qs::channel<datachannel::ChannelEvent>(16);
  }
  void close() { events.try_send(datachannel::channel_event::Closed{}); }
};

// Sets a flag when the task's frame goes (it was aborted or it ended).
struct Gone {
  // Shared, because the frame that holds this struct may be destroyed late, with the loop. A copy
  // of Gone would set the flag as soon as the copy died, so build it in place in the coroutine.
  std::shared_ptr<bool> flag;
  ~Gone() { *flag = true; }
};

// The lock covers both writing and reading, and get() hands out a copy, so a test can compare the
// list without holding the lock.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> order;
  void add(std::string s) {
    std::lock_guard l(mu);
    order.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard l(mu);
    return order;
  }
};

// Proves the teardown order without timestamps: restore() looks at the queue of session ends at
// the moment it is called. An empty queue gives "restore"; if the end had already been reported,
// the text would differ and the comparison in the teardown test would fail.
class RecordingDisplay final : public DisplayState {
 public:
  // The queue is borrowed from the fixture, not owned, and the fixture has to outlive this
  // display.
  RecordingDisplay(std::shared_ptr<Recorded> r, Receiver<std::string>* ends) : r_(std::move(r)), ends_(ends) {}
  void restore() override { r_->add(ends_->size() == 0 ? "restore" : "restore after the end"); }

 private:
  std::shared_ptr<Recorded> r_;
  Receiver<std::string>* ends_;
};

// SetUp builds the task's context and keeps the far end of each queue, so a test feeds events in
// and reads commands, signals and session ends out. A test may still change ctx_ before start();
// afterwards it acts through state() or events_.
class EventTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [cmd_tx, cmd_rx] = input::make_command_channel<input::InputCommand>(input::kCommandCapacity);
    commands_.emplace(std::move(cmd_rx));
    shared_ = std::make_shared<SessionShared>();
    shared_->session_id = "s-events";
    shared_->input.emplace(input::InputHandle{std::move(cmd_tx), std::make_shared<std::atomic<std::uint64_t>>(0)});
    auto [sig_tx, sig_rx] = qs::channel<protocol::SignalMessage>(64);
    auto [end_tx, end_rx] = qs::channel<std::string>(8);
    signals_ = std::move(sig_rx);
    ends_ = std::move(end_rx);
    // Copied here and moved into the context further down; the copy has to come first, since the
    // moved-from sender is no longer usable.
    shared_->session_end = end_tx;
    shared_->display = std::make_shared<RecordingDisplay>(recorded_, &ends_);
    // Starts out false so that a true value seen later must have been set by the task.
    shared_->keyframe_wanted->store(false);
    auto [ev_tx, ev_rx] = unbounded_channel<SessionEvent>();
    // The test's sender and the context's deadline_events are copies of one sender, so an expired
    // recovery deadline arrives in the same queue as the test's own events.
    events_ = ev_tx;

    // A real peer connection (nothing gathered: it is never described), so
    // that the task's weak reference can be upgraded.
    std::optional<Result<std::shared_ptr<peer::PeerConnection>>> made;
    peer::Configuration config;
    // Loopback with port 0 lets the system choose a free port, so tests running side by side do
    // not collide.
    config.bind_list = {transport::SocketAddr(transport::IpAddr::v4_loopback(), 0)};
    loop_.spawn(peer::PeerConnection::create(loop_.ctx, loop_.clock, config, peer::MediaEngine{}, rtp::Registry{},
                                             std::make_shared<peer::EventHandler>()),
                &made);
    // A failed assertion here skips the test body, but TearDown still runs. That is why events_ is
    // set before this point and why TearDown checks pc_ and started_task_.
    ASSERT_TRUE(run_until(loop_, [&] { return made.has_value(); }));
    ASSERT_TRUE(*made);
    pc_ = **made;

    ctx_.session_id = shared_->session_id;
    ctx_.pc = pc_;
    ctx_.events = std::move(ev_rx);
    ctx_.deadline_events = ev_tx;
    ctx_.signals = std::move(sig_tx);
    ctx_.session_end = std::move(end_tx);
    ctx_.shared = shared_;
    ctx_.clock = &loop_.clock;
    ctx_.executor = loop_.ctx.get_executor();
    // Builds a hook that records "hook name:channel label", so a channel given to the wrong hook
    // shows up in started_. Captures live in the hook object and not in the coroutine's frame;
    // they are read before the first co_await, and after it the loop needs just ch, a parameter
    // kept in the frame.
    auto channel_hook = [this](std::string name) -> ChannelTask {
      return [this, name](std::shared_ptr<datachannel::DataChannel> ch, std::shared_ptr<SessionShared>) -> Task<void> {
        started_.push_back(name + ":" + ch->label());
        Gone g{channel_gone_};
        for (;;) {
          auto e = co_await ch->next_event();
          if (!e) co_return;
        }
      };
    };
    ctx_.hooks.channels = {channel_hook("input"), channel_hook("motion"), channel_hook("control"),
                           channel_hook("exchange")};
    // Sleeps for an hour of virtual time, while no test advances more than 25 s. If media_gone_
    // becomes true, the task was aborted and did not simply finish.
    ctx_.hooks.media = [this](MediaStart start) -> Task<void> {
      ++media_starts_;
      EXPECT_EQ(start.shared, shared_);
      Gone g{media_gone_};
      co_await sleep_for(loop_.clock, std::chrono::hours(1));
    };
    // Keeps the last argument: false for the report after the first connection, true for the one
    // after a recovery.
    ctx_.hooks.path_report = [this](std::string, std::shared_ptr<peer::PeerConnection>, bool after) -> Task<void> {
      path_reports_.push_back(after);
      co_await sleep_for(loop_.clock, std::chrono::hours(1));
    };
  }
  void TearDown() override {
    // The task ends (a queue whose handler is gone) and aborts what it
    // started, so that no suspended task outlives the test.
    events_.send(event::HandlerGone{});
    run_until(loop_, [&] { return ended_ || !started_task_; });
    loop_.settle();
    if (pc_) {
      bool closed = false;
      loop_.spawn(pc_->close(), &closed);
      run_until(loop_, [&] { return closed; });
    }
  }

  // Moves ctx_ into the task, so call it once per test and set fields such as the router hints
  // before it.
  void start() {
    started_task_ = true;
    loop_.spawn(run_events(std::move(ctx_)), &ended_);
    loop_.settle();
  }
  void state(PeerConnectionState s) {
    events_.send(event::ConnectionState{s});
    loop_.settle();
  }
  // Empties the queue, so each call returns what was sent since the previous one. The teardown
  // test uses this to throw away earlier commands before it checks the final ones.
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    while (auto c = commands_->try_recv()) {
      if (std::holds_alternative<input::command::ReleaseAndRefresh>(*c)) out.push_back("reset");
      else if (std::holds_alternative<input::command::Wake>(*c)) out.push_back("wake");
      else if (std::holds_alternative<input::command::ReleaseAll>(*c)) out.push_back("release held");
      else out.push_back("other");
    }
    return out;
  }
  // Takes the id out of the queue. To wait for an end without consuming it, look at ends_.size()
  // instead.
  std::optional<std::string> ended_id() { return ends_.try_recv(); }

  // Declared first and so destroyed last: the peer connection and the context hold on to its
  // executor and clock.
  Loop loop_;
  std::shared_ptr<SessionShared> shared_;
  std::optional<input::CommandReceiver<input::InputCommand>> commands_;
  Receiver<protocol::SignalMessage> signals_;
  Receiver<std::string> ends_;
  UnboundedSender<SessionEvent> events_;
  std::shared_ptr<peer::PeerConnection> pc_;
  EventContext ctx_;
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  std::vector<std::string> started_;
  int media_starts_ = 0;
  std::vector<bool> path_reports_;
  std::shared_ptr<bool> media_gone_ = std::make_shared<bool>(false);
  std::shared_ptr<bool> channel_gone_ = std::make_shared<bool>(false);
  bool ended_ = false;
  bool started_task_ = false;
};

// Six channels give five starts. "Input" differs in case and gets just a log line, while a second
// "control" is served again and replaces the first in the watch, whose version goes from 0 to 2
// over the two publications.
TEST_F(EventTaskTest, ChannelsAreServedByTheirExactLabel) {
  start();
  std::vector<FakeChannel> chans;
  for (const char* label : {"input", "motion-v1", "control", "exchange", "Input", "control"})
    chans.emplace_back(label);
  for (auto& c : chans) events_.send(event::DataChannel{c.channel});
  loop_.settle();
  EXPECT_EQ(started_, (std::vector<std::string>{"input:input", "motion:motion-v1", "control:control",
                                                "exchange:exchange", "control:control"}));
  EXPECT_TRUE(test::logged("unexpected data channel Input"));
  // The watch holds the newest control channel.
  EXPECT_EQ(shared_->control->get(), std::make_pair(chans[5].channel, std::uint64_t{2}));
}

TEST_F(EventTaskTest, TheVideoChannelIsHeldWhileOpen) {
  start();
  FakeChannel first("video-v1");
  events_.send(event::DataChannel{first.channel});
  loop_.settle();
  {
    std::lock_guard l(shared_->video_slot->lock);
    EXPECT_EQ(shared_->video_slot->channel, first.channel);
  }
  // Plays the part of the sender having switched to shards; this flag decides whether the loss of
  // the channel must ask for a keyframe.
  shared_->video_slot->active = true;
  EXPECT_EQ(current_video_channel(*shared_->video_slot), first.channel);
  // Queued ahead of the close: the task has to pass over a message and still reach the close
  // behind it.
  first.events.try_send(datachannel::Message::text("ignored"));
  first.close();  // while shards were in use
  loop_.settle();
  EXPECT_EQ(current_video_channel(*shared_->video_slot), nullptr);
  EXPECT_FALSE(shared_->video_slot->active);
  EXPECT_TRUE(shared_->keyframe_wanted->load());

  // Cleared again so that the second close is judged by itself. The active flag is false by now,
  // so the slot is emptied and no keyframe is requested.
  shared_->keyframe_wanted->store(false);
  FakeChannel second("video-v1");
  events_.send(event::DataChannel{second.channel});
  loop_.settle();
  second.close();  // while RTP was in use: only emptied
  loop_.settle();
  std::lock_guard l(shared_->video_slot->lock);
  EXPECT_EQ(shared_->video_slot->channel, nullptr);
  EXPECT_FALSE(shared_->keyframe_wanted->load());
}

TEST_F(EventTaskTest, TheFirstConnectionStartsThePathReportAndMediaOnce) {
  start();
  state(PeerConnectionState::Connecting);
  EXPECT_EQ(shared_->connection_status->load(), kNeverConnected);
  state(PeerConnectionState::Connected);
  EXPECT_EQ(shared_->connection_status->load(), kConnected);
  EXPECT_EQ(media_starts_, 1);
  EXPECT_EQ(path_reports_, std::vector<bool>{false});
  state(PeerConnectionState::Connected);  // a second one: only the log line
  EXPECT_EQ(media_starts_, 1);
  EXPECT_EQ(path_reports_, std::vector<bool>{false});
  EXPECT_TRUE(test::logged("peer connection connected session=\"s-events\""));
}

TEST_F(EventTaskTest, AConnectionBackWithinFifteenSecondsRecovers) {
  start();
  state(PeerConnectionState::Connected);
  state(PeerConnectionState::Disconnected);
  EXPECT_EQ(shared_->connection_status->load(), kDisconnected);
  EXPECT_EQ(commands(), std::vector<std::string>{"release held"});
  // 5 s is inside the 15 s window, so this connection counts as a recovery: a keyframe and a
  // second path report, but no second media start.
  loop_.advance(5s);
  state(PeerConnectionState::Connected);
  EXPECT_TRUE(test::logged("connection recovered session=\"s-events\""));
  EXPECT_TRUE(shared_->keyframe_wanted->load());
  EXPECT_EQ(path_reports_, (std::vector<bool>{false, true}));
  EXPECT_EQ(media_starts_, 1);
  // Brings the time since the disconnect to 25 s, well past the 15 s at which the old deadline
  // would have ended the session.
  loop_.advance(20s);  // the cleared deadline never fires
  EXPECT_FALSE(ended_id());
  EXPECT_FALSE(shared_->stop->load());
}

TEST_F(EventTaskTest, TheRecoveryWindowRunsFromTheFirstDisconnect) {
  start();
  state(PeerConnectionState::Connected);
  state(PeerConnectionState::Disconnected);
  loop_.advance(10s);
  // A repeated disconnect must not move the deadline. It stays at 15 s: 10 s + 4.999 s is still
  // too early, and 1 ms more reaches it. Had the window restarted here, it would have run to 25 s.
  state(PeerConnectionState::Disconnected);
  loop_.advance(4999ms);
  EXPECT_FALSE(shared_->stop->load());
  loop_.advance(1ms);
  ASSERT_TRUE(run_until(loop_, [&] { return ends_.size() > 0; }));
  EXPECT_EQ(ended_id(), "s-events");
  EXPECT_TRUE(test::logged("connection did not recover within 15s session=\"s-events\""));
  EXPECT_TRUE(ended_);
}

TEST_F(EventTaskTest, TeardownRestoresResetsAbortsThenReportsTheEnd) {
  start();
  FakeChannel input("input");
  events_.send(event::DataChannel{input.channel});
  state(PeerConnectionState::Connected);
  (void)commands();
  // Failed ends the session at once, with no recovery window. The input channel was never closed
  // and the media hook is still asleep, so both gone flags can turn true here just through the
  // abort.
  state(PeerConnectionState::Failed);
  ASSERT_TRUE(run_until(loop_, [&] { return ended_; }));
  EXPECT_TRUE(shared_->stop->load());
  EXPECT_EQ(recorded_->get(), std::vector<std::string>{"restore"});
  EXPECT_EQ(commands(), (std::vector<std::string>{"reset", "wake"}));
  EXPECT_EQ(shared_->input->generation->load(), 1u);
  EXPECT_TRUE(*media_gone_);
  EXPECT_TRUE(*channel_gone_);
  EXPECT_EQ(ended_id(), "s-events");
  EXPECT_TRUE(test::logged("peer connection failed session=\"s-events\""));
}

TEST_F(EventTaskTest, AClosedQueueAbortsWithoutTeardown) {
  start();
  state(PeerConnectionState::Connected);
  // The end of the queue is not the end of a session: the media task is aborted, but the stop
  // flag, the display and the session end stay untouched.
  events_.send(event::HandlerGone{});
  loop_.settle();
  EXPECT_TRUE(ended_);
  EXPECT_TRUE(*media_gone_);
  EXPECT_FALSE(shared_->stop->load());
  EXPECT_TRUE(recorded_->get().empty());
  EXPECT_FALSE(ended_id());
}

TEST_F(EventTaskTest, CandidatesGoToTheViewerWithTheRouterMappingAfterThem) {
  RouterHints h;
  h.local_address = transport::IpAddr::v4(192, 168, 1, 20);
  h.local_port = 47821;
  h.mapped = transport::SocketAddr(transport::IpAddr::v4(203, 0, 113, 7), 47821);
  ctx_.hints = h;
  start();
  protocol::IceCandidateInit host{"candidate:1 1 UDP 2130706431 192.168.1.20 47821 typ host", "0", 0, "frag"};
  protocol::IceCandidateInit other{"candidate:2 1 udp 2130706431 192.168.1.21 50000 typ host", "0", 0, "frag"};
  events_.send(event::LocalCandidate{host});
  events_.send(event::LocalCandidate{other});
  loop_.settle();
  std::vector<protocol::IceCandidateInit> sent;
  while (auto m = signals_.try_recv()) {
    auto* ice = std::get_if<protocol::signal::Ice>(&*m);
    ASSERT_TRUE(ice);
    EXPECT_EQ(ice->from, "host");
    EXPECT_EQ(ice->session_id, "s-events");
    sent.push_back(ice->candidate);
  }
  // Two gathered candidates plus one for the mapping. The extra one comes right after the
  // candidate it belongs to, names that one's address and port as raddr and rport, and takes over
  // its last three fields.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], host);
  EXPECT_EQ(sent[1], (protocol::IceCandidateInit{
                         "candidate:quillstonepm 1 udp 1694498815 203.0.113.7 47821 typ srflx raddr 192.168.1.20 "
                         "rport 47821",
                         "0", 0, "frag"}));
  EXPECT_EQ(sent[2], other);
  EXPECT_TRUE(test::logged("announcing 203.0.113.7:47821 for the router's port mapping"));
}

TEST_F(EventTaskTest, WithoutHintsOnlyTheGatheredCandidatesGo) {
  start();
  // The same address and port that led to a mapping in the previous test; with no hints set, one
  // message goes out and not two.
  events_.send(event::LocalCandidate{{"candidate:1 1 udp 2130706431 192.168.1.20 47821 typ host", "0", 0, {}}});
  loop_.settle();
  EXPECT_EQ(signals_.size(), 1u);
}

}  // namespace
}  // namespace qs::host::session
