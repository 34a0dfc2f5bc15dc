// The exchange core against a scripted host on the virtual clock: requests
// and their 60 s wait, late and orphan replies, pacing, shutdown, progress
// rows, idle incoming transfers and the protocol-2 send window.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <utime.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "platform/fake/downloads.h"
#include "platform/fake/pasteboard.h"
#include "tests/support/log_capture.h"
#include "tests/support/settle.h"
#include "viewer/exchange/clipboard.h"

#include <fmt/format.h>

#include "protocol/exchange.h"
#include "protocol/json/wire.h"
#include "viewer/exchange/exchange.h"

namespace qs::viewer {
namespace {

using namespace std::chrono_literals;
using namespace exchange;

// Stands in for the host's end. Outgoing texts and frames are only recorded, and incoming events
// come from a queue whose sender, `to_viewer`, the test holds. Nothing answers by itself: a
// request stays open until the test writes its reply.
class ScriptedChannel final : public ExchangeChannel {
 public:
  ScriptedChannel() {
    auto [tx, rx] = unbounded_channel<ChannelEvent>();
    to_viewer = std::move(tx);
    rx_ = std::make_unique<Receiver<ChannelEvent>>(std::move(rx));
  }
  // The wait comes before the lock, so the mutex is never held across a suspension and the test
  // can still call `take` while a send is parked. A parked text is not yet in `sent`.
  Task<Result<void>> send_text(std::string text) override {
    if (held) {
      auto waiting = held->recv();  // until the test lets it go
      co_await std::move(waiting);
    }
    std::lock_guard lock(mu);
    sent.push_back(std::move(text));
    co_return Result<void>{};
  }
  Task<Result<void>> send_binary(std::vector<std::uint8_t> bytes) override {
    std::lock_guard lock(mu);
    frames.push_back(std::move(bytes));
    // Recorded under the same lock as the frame. With `clock` set before the first frame,
    // `frame_times[i]` belongs to `frames[i]`.
    if (clock) frame_times.push_back(clock->now());
    co_return Result<void>{};
  }
  // Reports whatever backlog the test stored. Sending does not raise it and nothing drains it, so
  // a sender held back by it stays held until the test changes the value.
  Task<Result<std::uint64_t>> buffered_amount() override { co_return buffered.load(); }
  Task<std::optional<ChannelEvent>> next_event() override {
    auto r = rx_->recv();
    co_return co_await std::move(r);
  }
  // Events the host sent that the exchange has not fetched yet.
  std::size_t unfetched() const { return rx_->size(); }
  // Empties `sent` as it returns it, so each call shows only what went out since the previous one.
  // Tests use it both to check messages and to discard the ones they do not care about.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(sent, {});
  }
  // Guards `sent`, `frames` and `frame_times`. It is not recursive, so a test must let go of it
  // before running the context, where the send methods lock it again.
  std::mutex mu;
  std::vector<std::string> sent;
  std::vector<std::vector<std::uint8_t>> frames;
  Clock* clock = nullptr;  // when set, the instant of each frame
  std::vector<Instant> frame_times;
  std::atomic<std::uint64_t> buffered{0};
  // Unbounded, so a test can queue thousands of events without waiting, whatever pace the exchange
  // fetches them at.
  UnboundedSender<ChannelEvent> to_viewer;
  // When set, each send_text waits for a value on it.
  std::unique_ptr<Receiver<std::monostate>> held;

 private:
  std::unique_ptr<Receiver<ChannelEvent>> rx_;
};

// Runs one exchange on a single context and a virtual clock. Work moves only while a helper such
// as `settle`, `advance` or `wait_for` runs the context, so between those calls a test sees a
// stable state. The members are public because the fault tables call them from lambdas outside the
// class.
class Core : public ::testing::Test {
 public:
  // The default member initializers run before this body, so the clock, channel, marker and home
  // directory exist when the exchange starts. The `settle` at the end lets its tasks reach their
  // first wait before a test sends anything.
  Core() {
    auto [tx, rx] = unbounded_channel<ClipboardChange>();
    changes = std::make_unique<Receiver<ClipboardChange>>(std::move(rx));
    ExchangeServices s;
    s.clock = &clock;
    s.home = [this] { return std::optional<std::string>(home); };
    s.marker = marker;
    exchange = Exchange::start(ctx.get_executor(), channel, std::move(tx), s);
    settle();
  }
  // Shutdown ends the waiters, and the Closed event wakes a reader still parked in `next_event`.
  // The tasks must finish in `settle` while the clock and channel still exist. The directory goes
  // last, when no task should still write there.
  ~Core() override {
    exchange->shutdown();
    channel->to_viewer.send(datachannel::channel_event::Closed{});
    settle();
    std::filesystem::remove_all(home);
  }
  // Runs ready work until nothing arrives for a few rounds (blocking-pool
  // jobs post back from other threads).
  void settle() { test::settle(ctx, std::chrono::milliseconds(10)); }
  void advance(Duration d) { test::advance(clock, ctx, d, std::chrono::milliseconds(10)); }
  // Settles before returning, so the effects of the message, including anything the exchange sends
  // back, can be checked on the next line.
  void host(std::string_view text) {
    channel->to_viewer.send(datachannel::Message::text(text));
    settle();
  }
  // Splices `extra` into the capabilities object. The default gives `{"ready":true,"exchange":2}`,
  // and a test that needs more passes the whole remainder, version included.
  void ready(std::string_view extra = R"("exchange":2)") { host(std::string(R"({"ready":true,)") + std::string(extra) + "}"); }

  // Starts the task and returns a slot that stays empty while it is suspended. `EXPECT_FALSE(*r)`
  // therefore means "still waiting", `**r` tests the Result inside, and `***r` reaches its value.
  // The completion handler shares the slot, so a task that ends after the test body still has
  // somewhere to write. An exception is rethrown out of the call that runs the context.
  template <class T>
  std::shared_ptr<std::optional<T>> spawn(Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(ctx, std::move(task), [out](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out->emplace(std::move(v));
    });
    settle();
    return out;
  }
  // Runs ready work until `slot` is filled (blocking-pool jobs post back
  // from other threads), for up to 5 s of real time.
  template <class T>
  void wait_for(const std::optional<T>& slot) {
    // An io_context that ran out of work stays stopped until `restart`, so each round needs it
    // before polling. When nothing is ready, the round blocks for up to 1 ms, which gives 5000
    // rounds their limit of about 5 s.
    for (int i = 0; i < 5000 && !slot; ++i) {
      ctx.restart();
      if (ctx.poll() == 0) ctx.run_one_for(std::chrono::milliseconds(1));
    }
  }
  // The subscription's next snapshot, once it comes.
  std::shared_ptr<std::optional<TransferSnapshot>> next_of(std::shared_ptr<TransferUpdates> updates) {
    // The pointer is passed as a parameter, not captured. A coroutine copies its parameters into
    // its frame, while captures live in the lambda object, which is gone at the end of this
    // statement although the task may still be suspended.
    return spawn([](std::shared_ptr<TransferUpdates> u) -> Task<TransferSnapshot> { co_return co_await u->next(); }(
        std::move(updates)));
  }
  // send_v2 of `bytes` (kept alive by the caller) as file `name`.
  std::shared_ptr<std::optional<Result<std::string>>> send_item(std::string name, std::vector<std::uint8_t>& bytes) {
    // The source and the stop flag live in the coroutine frame, so they last as long as the
    // suspended `send_v2` that uses them. The bytes are only pointed to, which is why the caller's
    // vector must outlive the send.
    return spawn([](std::shared_ptr<Exchange> e, std::string name,
                    std::vector<std::uint8_t>* bytes) -> Task<Result<std::string>> {
      MemorySource source(*bytes);
      std::atomic<bool> stop{false};
      co_return co_await e->send_v2("file", name, bytes->size(), "b", false, source, stop);
    }(exchange, std::move(name), &bytes));
  }
  // Returns the newest message and discards the older ones, so a second call without new traffic
  // records a failure and gives null. Use `take` where silence is the expected outcome.
  JsonValue last_sent() {
    auto all = channel->take();
    EXPECT_FALSE(all.empty());
    return all.empty() ? JsonValue() : *protocol::parse_value(all.back());
  }

  // A fresh directory for each test, so that files saved by one test never affect the free-name
  // choice or the listing of another.
  std::string home = make_home();
  std::shared_ptr<platform::fake::RecordingDownloadMarker> marker =
      std::make_shared<platform::fake::RecordingDownloadMarker>();
  static std::string make_home() {
    // Must be a writable array, since mkdtemp replaces the X's in place and returns the same
    // buffer.
    char p[] = "/tmp/qs-viewer-home-XXXXXX";
    return ::mkdtemp(p);
  }
  std::string downloads() const { return home + "/Downloads/Quillstone"; }
  // The error code overload makes a missing directory an empty list, which is what tests see
  // before any file pull has run. Directory order is unspecified, hence the sort. Hidden part
  // files are listed too.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(downloads(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Sends one binary frame as the host. Within a transfer `n` counts up from 0 and `offset` is the
  // number of payload bytes before this frame: "hello " goes as 0 and 0, then "world!" as 1 and 6.
  void frame(std::uint32_t t, std::uint32_t n, std::uint64_t offset, std::string_view payload) {
    std::vector<std::uint8_t> out;
    protocol::exchange::encode_frame(out, t, n, offset, as_bytes(payload));
    channel->to_viewer.send(datachannel::Message::bytes(std::move(out)));
    settle();
  }
  // Declared before the clock, channel and exchange, and so destroyed after them. A task left
  // suspended here would outlive what it uses, which is why the destructor runs them to their end
  // first.
  asio::io_context ctx;
  VirtualClock clock;
  std::shared_ptr<ScriptedChannel> channel = std::make_shared<ScriptedChannel>();
  // The receiving end of the clipboard changes that the exchange passes on. The sync fixture moves
  // the receiver out, so after that it must not be read here.
  std::unique_ptr<Receiver<ClipboardChange>> changes;
  std::shared_ptr<Exchange> exchange;
};

// Builds a request with only its operation. The exchange adds the id itself when it sends it.
JsonValue op(std::string_view name) {
  JsonValue v = JsonValue::object();
  v["op"] = std::string(name);
  return v;
}

// Until the host has announced itself, a request fails without reaching the channel, so no id
// waits for an answer an old host would not give.
TEST_F(Core, RequestsBeforeTheCapabilitiesFailAtOnce) {
  auto r = spawn(exchange->request_with(op("clipboard-content")));
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->error().text(), "Update the host to 0.1.8 or newer to transfer text and files.");
  EXPECT_TRUE(channel->take().empty());
  EXPECT_FALSE(exchange->snapshot().available);
}

// Ids start at 1 and go up by one for each request, and the replies here are written to match. A
// reply with the wrong id would leave the waiter suspended and its slot empty.
TEST_F(Core, RepliesCarryTheirIdAndResult) {
  ready();
  auto r = spawn(exchange->request_with(op("clipboard-content")));
  // Compared as text, so it also fixes the key order: `id` comes before `op` although `op` was set
  // first.
  EXPECT_EQ(channel->take(), std::vector<std::string>{R"({"id":1,"op":"clipboard-content"})"});
  host(R"({"id":1,"ok":true,"result":{"mime":"x"}})");
  ASSERT_TRUE(*r && **r);
  EXPECT_EQ((**r)->at("mime"), "x");
  auto f = spawn(exchange->request_with(op("x")));
  // Only the boolean true means success. The string "true" is a failure, and without an `error`
  // field the general text is used.
  host(R"({"id":2,"ok":"true"})");
  EXPECT_EQ((*f)->error().text(), "Transfer failed");
  auto g = spawn(exchange->request_with(op("x")));
  host(R"({"error":"No.","id":3,"ok":false})");
  EXPECT_EQ((*g)->error().text(), "No.");
}

// The wait is tested on both sides of its limit: still open at 59 s, ended at 60 s. A late success
// that names a transfer has nobody left to take the data, so the exchange tells the host to cancel
// it.
TEST_F(Core, ReplyWaitIsSixtySecondsAndLateRepliesCancelTheirTransfer) {
  ready();
  auto r = spawn(exchange->request_with(op("pull-clipboard")));
  channel->take();
  advance(59s);
  EXPECT_FALSE(*r);
  advance(1s);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->error().text(), "Transfer timed out. Please reconnect and retry.");
  host(R"({"id":1,"ok":true,"result":{"transfer":9}})");
  EXPECT_EQ(channel->take(), std::vector<std::string>{R"({"op":"cancel","transfer":9})"});
  // This orphan reply names no transfer, so there is nothing to cancel and nothing is sent.
  host(R"({"id":77,"ok":true,"result":{}})");
  EXPECT_TRUE(channel->take().empty());
}

// While the reader waits (here on a send the channel holds), the exchange
// fetches only a bounded number of the host's messages ahead: the rest stay
// with the channel, whose receive window then holds the host back. Let go,
// every message is handled.
TEST_F(Core, AReaderThatWaitsFetchesOnlyABoundedNumberOfMessagesAhead) {
  ready();
  // Qualified with `qs::` because the fixture's member `channel` hides the function of that name.
  auto [release, held] = qs::channel<std::monostate>(1);
  channel->held = std::make_unique<Receiver<std::monostate>>(std::move(held));
  // An orphan reply naming a transfer makes the reader send a cancel.
  host(R"({"id":99,"ok":true,"result":{"transfer":5}})");
  constexpr std::size_t kFlood = 5000;
  for (std::size_t i = 0; i < kFlood; ++i)
    channel->to_viewer.send(datachannel::Message::text(R"({"event":"ack","transfer":1,"offset":0})"));
  settle();
  // Fewer than 100 of the 5000 acks may have been fetched while the reader is stuck, so more than
  // 4900 must still lie in the channel.
  EXPECT_GT(channel->unfetched(), kFlood - 100);

  // One value lets exactly one send through. That is enough because the flooded acks cause no
  // sends of their own.
  ASSERT_EQ(release.try_send(std::monostate{}), SendResult::Sent);
  settle();
  EXPECT_EQ(channel->unfetched(), 0u);
  EXPECT_EQ(channel->take().size(), 1u);  // the cancel
  // From here on sends no longer wait, so teardown cannot get stuck on a text that nobody
  // releases.
  channel->held.reset();
}

// The open request ends with "Session ended", and the second shutdown changes nothing. Afterwards
// the exchange counts as unavailable, so a new request gets the same error as one made before the
// capabilities.
TEST_F(Core, ShutdownEndsWaitersOnceAndIsIdempotent) {
  ready();
  auto r = spawn(exchange->request_with(op("x")));
  exchange->shutdown();
  exchange->shutdown();
  settle();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->error().text(), "Session ended");
  auto later = spawn(exchange->request_with(op("x")));
  EXPECT_EQ((*later)->error().text(), "Update the host to 0.1.8 or newer to transfer text and files.");
  EXPECT_FALSE(exchange->snapshot().available);
}

TEST_F(Core, PaceHolds524288BytesPerSecond) {
  const Instant start = clock.now();
  // 12288 bytes at 524288 per second take 23437.5 microseconds. With exactly that much already
  // gone since `start`, `pace` has nothing left to wait for.
  advance(std::chrono::microseconds(23437) + std::chrono::nanoseconds(500));
  auto at_once = spawn([](std::shared_ptr<Exchange> e, Instant s) -> Task<bool> {
    co_await e->pace(s, 12288);
    co_return true;
  }(exchange, start));
  EXPECT_TRUE(*at_once);
  const Instant start2 = clock.now();
  // The 10 ms spent before the call count towards the pace. It is still waiting at 10 + 13 = 23 ms
  // and done at 23.5 ms, just past the 23.4375 ms due. Had it counted from the call, it would
  // still be waiting then.
  advance(10ms);
  auto waits = spawn([](std::shared_ptr<Exchange> e, Instant s) -> Task<bool> {
    co_await e->pace(s, 12288);
    co_return true;
  }(exchange, start2));
  EXPECT_FALSE(*waits);
  advance(13ms);
  EXPECT_FALSE(*waits);
  advance(std::chrono::microseconds(500));
  EXPECT_TRUE(*waits);
}

// Decides from the error text whether a refused inline read may be repeated as a transfer. It
// needs both one of the size refusals and a host with protocol 2, so the same error gives false
// before `ready` and true after it.
TEST_F(Core, LargeClipboardOnlyWithProtocolTwo) {
  const Error e("Clipboard text exceeds 32 KB. Use a larger clipboard transfer.");
  EXPECT_FALSE(exchange->large_clipboard(e));
  ready();
  EXPECT_TRUE(exchange->large_clipboard(e));
  EXPECT_TRUE(exchange->large_clipboard(Error("Clipboard image exceeds 8 MB.")));
  EXPECT_FALSE(exchange->large_clipboard(Error("Transfer failed")));
}

// One host event feeds two places: the list of offered files with its revision, and the queue that
// clipboard sync reads. Both carry the same revision, 1 for the first event.
TEST_F(Core, ClipboardChangedRaisesTheRevisionAndReachesSync) {
  ready(R"("exchange":2,"clipboardEvents":true)");
  host(R"({"digest":"text:ab","event":"clipboard-changed","files":[{"name":"a","size":1,"dir":false}],"size":5})");
  auto [rev, files] = exchange->remote_files();
  EXPECT_EQ(rev, 1u);
  ASSERT_EQ(files.size(), 1u);
  auto change = spawn(changes->recv());
  // Three levels: the slot is filled, the receiver gave a value instead of its end, and then the
  // change itself.
  ASSERT_TRUE(*change && **change);
  EXPECT_EQ(***change, (ClipboardChange{5, "text:ab", 1}));
  EXPECT_TRUE(exchange->snapshot().sync_supported);
}

// The row limit gives way to running transfers: with all 21 active, none is dropped. Once row 3 is
// done, starting 22 removes it, so the count stays 21 and the third row is now 4.
TEST_F(Core, ProgressRowsArePrunedButNeverActiveOnes) {
  ready();
  for (std::uint32_t i = 1; i <= 20; ++i) exchange->start_progress(i, "f", 1, "send");
  exchange->start_progress(21, "f", 1, "send");
  EXPECT_EQ(exchange->snapshot().transfers.size(), 21u);
  exchange->update(3, 1, "done");
  exchange->start_progress(22, "f", 1, "send");
  auto rows = exchange->snapshot().transfers;
  ASSERT_EQ(rows.size(), 21u);
  EXPECT_EQ(rows[2].id, 4u);
  exchange->update(999, 1, "done");  // no row: nothing
}

// A new or changed row is pushed to the subscriber at once, while byte counts wait for the 200 ms
// tick. The push and the immediate tick are both read first, so that the fourth read can only be
// answered by the next periodic tick.
TEST_F(Core, SubscriberGetsStateChangesButNotActiveBytes) {
  ready();
  auto updates = std::make_shared<TransferUpdates>(exchange->subscribe());
  auto next = [&] { return next_of(updates); };
  auto first = next();  // the current snapshot at once
  ASSERT_TRUE(*first);
  exchange->start_progress(5, "f", 100, "receive");
  auto second = next();
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->transfers.size(), 1u);
  auto third = next();  // the immediate tick
  ASSERT_TRUE(*third);
  exchange->update(5, 50, "active");
  auto fourth = next();
  EXPECT_FALSE(*fourth);  // nothing pushed for bytes
  advance(200ms);
  ASSERT_TRUE(*fourth);
  EXPECT_EQ((*fourth)->transfers[0].bytes, 50u);
}

TEST_F(Core, SecondSubscriberReplacesTheFirst) {
  ready();
  auto next = [&](std::shared_ptr<TransferUpdates> u) { return next_of(u); };
  auto first = std::make_shared<TransferUpdates>(exchange->subscribe());
  ASSERT_TRUE(*next(first));  // the current snapshot
  ASSERT_TRUE(*next(first));  // the immediate tick
  auto second = std::make_shared<TransferUpdates>(exchange->subscribe());
  auto current = next(second);
  ASSERT_TRUE(*current);  // at once
  EXPECT_TRUE((*current)->transfers.empty());
  // Parked before the new row starts, so a push still going to the first subscriber would fill
  // this slot at once.
  auto pushed_to_first = next(first);
  exchange->start_progress(5, "f", 100, "receive");
  EXPECT_FALSE(*pushed_to_first);  // no longer the subscriber
  // Both the tick and the push are ready for the second subscriber. Reading the two here leaves
  // nothing queued before the clock moves on.
  ASSERT_TRUE(*next(second));      // its immediate tick
  auto pushed = next(second);
  ASSERT_TRUE(*pushed);
  EXPECT_EQ((*pushed)->transfers.size(), 1u);
  advance(200ms);  // the first still gets its ticks
  ASSERT_TRUE(*pushed_to_first);
  EXPECT_EQ((*pushed_to_first)->transfers.size(), 1u);
}

TEST_F(Core, MissedTicksAreSkippedNotCaughtUp) {
  ready();
  auto updates = std::make_shared<TransferUpdates>(exchange->subscribe());
  auto next = [&] { return next_of(updates); };
  ASSERT_TRUE(*next());  // the current snapshot
  ASSERT_TRUE(*next());  // the immediate tick
  // At one tick each 200 ms, 1 s covers five. A single read is answered from them and the next has
  // to wait for a new tick, so a slow reader gets current state instead of a burst of old ones.
  advance(1s);           // five ticks' time, nobody reading
  ASSERT_TRUE(*next());  // one of them
  auto after = next();
  EXPECT_FALSE(*after);  // the others are gone
  advance(200ms);
  EXPECT_TRUE(*after);
}

// An ack is taken only when its offset is an integer, above the last one and not beyond `sent`. A
// wrong one would open the send window for bytes the host never received.
TEST_F(Core, AcksOnlyMoveForwardWithinWhatWasSent) {
  ready();
  auto outgoing = std::make_shared<Outgoing>();
  ASSERT_TRUE(exchange->register_send(*protocol::parse_value(R"({"transfer":5})"), StartSend{"n", outgoing, 100}));
  // Set by hand in place of a real send, so that 60 is the highest offset an ack may name.
  outgoing->sent = 60;
  // After 50 is taken, each later line breaks one rule. The id 4294967301 would become 5 if cut to
  // 32 bits, and the last line has an `id`, which makes it a reply and not an event. The value
  // must still be 50 at the end.
  for (const char* event : {R"({"event":"ack","offset":50,"transfer":5})",   // taken
                            R"({"event":"ack","offset":40,"transfer":5})",   // backwards
                            R"({"event":"ack","offset":61,"transfer":5})",   // beyond what was sent
                            R"({"event":"ack","offset":"60","transfer":5})",  // not an integer
                            R"({"event":"ack","offset":60,"transfer":4294967301})",  // 5 + 2^32
                            R"({"event":"ack","offset":60,"transfer":-1})",
                            R"({"event":"ack","id":9,"offset":60,"transfer":5})"})  // a reply without a waiter
    host(event);
  EXPECT_EQ(outgoing->acked.load(), 50u);
  // An offset equal to what was sent is allowed, so a transfer can be acknowledged in full.
  host(R"({"event":"ack","offset":60,"transfer":5})");
  EXPECT_EQ(outgoing->acked.load(), 60u);
}

// A message with `ready` is handled as capabilities even if it also has the `id` and `ok` of an
// open request. It raises the version from 1 to 2 and leaves the request waiting for its real
// reply.
TEST_F(Core, ReadyMessagesAreOnlyCapabilities) {
  ready(R"("exchange":1)");
  auto r = spawn(exchange->request_with(op("x")));
  host(R"({"exchange":2,"id":1,"ok":true,"ready":true})");
  EXPECT_FALSE(*r);  // not taken for the reply
  EXPECT_EQ(exchange->version(), 2u);
  // A reply without `result` still counts as success.
  host(R"({"id":1,"ok":true})");
  EXPECT_TRUE(*r && **r);
}

// A transfer id must be a nonzero integer that fits in 32 bits: 0, 2^32 = 4294967296, a string and
// a missing field are all refused. An id already registered is refused too, since two sends would
// then share one set of acks. Refused calls add no progress row.
TEST_F(Core, RegisterSendRefusesBadAndUsedIds) {
  ready();
  for (const char* bad : {R"({"transfer":0})", R"({"transfer":4294967296})", R"({"transfer":"3"})", R"({})"}) {
    auto r = exchange->register_send(*protocol::parse_value(bad), StartSend{"n", std::make_shared<Outgoing>(), 1});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "Invalid transfer reply");
  }
  EXPECT_TRUE(exchange->register_send(*protocol::parse_value(R"({"transfer":3})"),
                                      StartSend{"n", std::make_shared<Outgoing>(), 1}));
  EXPECT_FALSE(exchange->register_send(*protocol::parse_value(R"({"transfer":3})"),
                                       StartSend{"n", std::make_shared<Outgoing>(), 1}));
  EXPECT_EQ(exchange->snapshot().transfers.size(), 1u);
}

// Without a file, `pull` asks for the host's clipboard. After the announcement a 60 s wait for
// data begins. When it runs out, the caller gets the error, the host a cancel and the row the
// state "error".
TEST_F(Core, ClipboardPullTimesOutWhenIdleAndCancels) {
  ready();
  auto r = spawn(exchange->pull(std::nullopt));
  EXPECT_EQ(last_sent(), *protocol::parse_value(R"({"id":1,"op":"pull-clipboard"})"));
  host(R"({"id":1,"ok":true,"result":{"kind":"text","size":10,"transfer":4}})");
  EXPECT_FALSE(*r);
  EXPECT_EQ(exchange->snapshot().transfers.at(0).name, "Remote clipboard");
  advance(59s);
  EXPECT_FALSE(*r);
  advance(1s);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->error().text(), "Transfer timed out. Please reconnect and retry.");
  EXPECT_EQ(last_sent(), *protocol::parse_value(R"({"op":"cancel","transfer":4})"));
  EXPECT_EQ(exchange->snapshot().transfers.at(0).state, "error");
}

TEST_F(Core, RefusedPullRegistrationCancelsTheAnnouncedTransfer) {
  ready();
  auto r = spawn(exchange->pull(std::nullopt));
  channel->take();
  host(R"({"id":1,"ok":true,"result":{"kind":"file","size":10,"transfer":4294967296}})");
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->error().text(), "Invalid file transfer reply");
  // The cancel repeats the id as the host wrote it, although it is outside the 32-bit range. Cut
  // to 32 bits it would name transfer 0 instead.
  EXPECT_EQ(last_sent(), *protocol::parse_value(R"({"op":"cancel","transfer":4294967296})"));
}

// A transfer of size 0 has no frames, so the done event follows the announcement directly. The
// pull succeeds with no bytes and still acknowledges offset 0.
TEST_F(Core, EmptyClipboardPullIsCheckedAndAcknowledged) {
  ready();
  auto r = spawn(exchange->pull(std::nullopt));
  channel->take();
  host(R"({"id":1,"ok":true,"result":{"kind":"text","size":0,"transfer":2}})");
  host(R"({"event":"done","sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","transfer":2})");
  ASSERT_TRUE(*r && **r);
  EXPECT_TRUE((**r)->bytes.empty());
  EXPECT_EQ(last_sent(), *protocol::parse_value(R"({"event":"ack","offset":0,"transfer":2})"));
}

TEST_F(Core, ShortBinaryMessagesAndUnknownTransfersAreIgnored) {
  ready();
  auto r = spawn(exchange->pull(std::nullopt));
  host(R"({"id":1,"ok":true,"result":{"kind":"text","size":2,"transfer":2}})");
  channel->take();
  // Three bytes are too few for a frame header, so there is no transfer id to look up.
  channel->to_viewer.send(datachannel::Message::bytes({0, 0, 0}));
  frame(3, 0, 0, "zz");  // a transfer nobody registered
  settle();
  EXPECT_TRUE(channel->take().empty());
  // Neither the short message nor the foreign frame disturbed the registered pull: its first frame
  // is still expected at number 0 and offset 0.
  frame(2, 0, 0, "ok");
  host(fmt::format(R"({{"event":"done","sha256":"{}","transfer":2}})", crypto::sha256_hex(as_bytes("ok"))));
  wait_for(*r);
  ASSERT_TRUE(*r && **r);
  EXPECT_EQ(std::string((**r)->bytes.begin(), (**r)->bytes.end()), "ok");
}

// The host's error text decides the row: "Transfer cancelled" gives "cancelled", another text
// gives "error" and reaches the caller unchanged. The finished first row stays in the list, so the
// second pull is at index 1.
TEST_F(Core, HostCancelShowsCancelledOrFailed) {
  ready();
  auto r = spawn(exchange->pull(std::nullopt));
  host(R"({"id":1,"ok":true,"result":{"kind":"text","size":10,"transfer":2}})");
  host(R"({"error":"Transfer cancelled","op":"cancel","transfer":2})");
  ASSERT_TRUE(*r);
  EXPECT_EQ(exchange->snapshot().transfers.at(0).state, "cancelled");
  auto s = spawn(exchange->pull(std::nullopt));
  host(R"({"id":2,"ok":true,"result":{"kind":"text","size":10,"transfer":3}})");
  host(R"({"error":"Disk full","op":"cancel","transfer":3})");
  ASSERT_TRUE(*s);
  EXPECT_EQ((*s)->error().text(), "Disk full");
  EXPECT_EQ(exchange->snapshot().transfers.at(1).state, "error");
}

TEST_F(Core, SendWindowStopsAtFourMebibytesAndStallsOut) {
  ready();
  std::vector<std::uint8_t> big(6 * 1048576, 7);
  auto result = send_item("big.bin", big);
  host(R"({"id":1,"ok":true,"result":{"transfer":5}})");
  // Moves on in small steps because each frame has to be sent before the wait for the next one
  // begins. The 4 s are more than the window takes at this pace, so the sender stops here for lack
  // of acks and not of time.
  for (int i = 0; i < 400; ++i) advance(10ms);
  std::size_t sent = 0;
  {
    std::lock_guard lock(channel->mu);
    // Each frame starts with a 16-byte header, which does not count towards the window.
    for (auto& f : channel->frames) sent += f.size() - 16;
  }
  EXPECT_EQ(sent, 4194304u);
  EXPECT_FALSE(*result);
  // No ack has come since the window of 4194304 bytes filled, so the sender gives up after 60 s,
  // cancels at the host and marks the row "error".
  advance(60s);
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->error().text(), "Transfer timed out. Please reconnect and retry.");
  EXPECT_EQ(last_sent(), *protocol::parse_value(R"({"op":"cancel","transfer":5})"));
  EXPECT_EQ(exchange->snapshot().transfers.at(0).state, "error");
}

TEST_F(Core, SendHoldsBackOnChannelBacklogAndPaces) {
  ready();
  channel->clock = &clock;
  // One byte over 1 MiB holds the sender back, while exactly 1048576, set further down, lets it go
  // on.
  channel->buffered = 1048577;
  std::vector<std::uint8_t> ten(10 * 32768, 3);
  auto result = send_item("ten.bin", ten);
  host(R"({"id":1,"ok":true,"result":{"transfer":5}})");
  // Drops the start request, so the loop below stops only at a text that is sent after the frames.
  channel->take();
  for (int i = 0; i < 10; ++i) advance(10ms);
  {
    std::lock_guard lock(channel->mu);
    EXPECT_TRUE(channel->frames.empty());  // more than 1 MiB waits in the channel
  }
  channel->buffered = 1048576;
  // Steps until the viewer sends its next text, the request with id 2 that the test answers below,
  // or for 500 ms at most. `take` in the condition consumes that text, so it cannot be checked
  // afterwards.
  for (int i = 0; i < 100 && channel->take().empty(); ++i) advance(5ms);
  std::vector<Instant> times;
  {
    std::lock_guard lock(channel->mu);
    times = channel->frame_times;
  }
  ASSERT_EQ(times.size(), 10u);
  // 32,768 bytes at 3,125,000 bytes per second: 10.48576 ms from each
  // frame's start, its read included, so nine gaps take at least eight.
  EXPECT_GE(times.back() - times.front(), 8 * std::chrono::nanoseconds(10485760));
  // The host chose a free name and reports it as a path. Only the last part, "ten (2).bin", is
  // returned to the caller.
  host(R"({"id":2,"ok":true,"result":{"path":"a/b/ten (2).bin"}})");
  ASSERT_TRUE(*result && **result);
  EXPECT_EQ(***result, "ten (2).bin");
  EXPECT_EQ(exchange->snapshot().transfers.at(0).state, "done");
}

// A file pull of "report.pdf" (12 bytes) from offered index 0.
class FilePull : public Core {
 protected:
  // Leaves the pull registered and waiting for its first frame. The announcement repeats the
  // offered name and size, as a difference would be refused. The size of 12 is what the frames of
  // each test add up to or break.
  std::shared_ptr<std::optional<Result<Received>>> start_pull(std::uint32_t transfer = 6) {
    ready();
    auto r = spawn(exchange->pull(std::pair<std::uint64_t, RemoteFile>{0, RemoteFile{"report.pdf", 12, false}}));
    EXPECT_EQ(last_sent(), *protocol::parse_value(R"({"id":1,"index":0,"op":"pull"})"));
    host(fmt::format(R"({{"id":1,"ok":true,"result":{{"kind":"file","name":"report.pdf","size":12,"transfer":{}}}}})",
                     transfer));
    return r;
  }
  std::string digest(std::string_view s) { return crypto::sha256_hex(as_bytes(s)); }
};

// "report.pdf" and "report (2).pdf" are taken, so the file becomes "report (3).pdf". The data
// first goes to a hidden part file, which makes the listing three entries during the pull and
// again three, all with final names, after it.
TEST_F(FilePull, SavesUnderAFreeNameAndLeavesNoPartFile) {
  std::filesystem::create_directories(downloads());
  std::ofstream(downloads() + "/report.pdf") << "old";
  std::ofstream(downloads() + "/report (2).pdf") << "old";
  auto r = start_pull();
  EXPECT_EQ(listing().size(), 3u);  // the hidden part file
  frame(6, 0, 0, "hello ");
  frame(6, 1, 6, "world!");
  // The last ack names offset 12, the total received, and not the length of the last frame.
  EXPECT_EQ(last_sent(), *protocol::parse_value(R"({"event":"ack","offset":12,"transfer":6})"));
  host(fmt::format(R"({{"event":"done","sha256":"{}","transfer":6}})", digest("hello world!")));
  wait_for(*r);
  ASSERT_TRUE(*r && **r) << ((*r) ? (*r)->error().to_string() : "");
  EXPECT_EQ((**r)->path, downloads() + "/report (3).pdf");
  EXPECT_EQ(listing(), (std::vector<std::string>{"report (2).pdf", "report (3).pdf", "report.pdf"}));
  ASSERT_EQ(marker->marks().size(), 1u);
  EXPECT_EQ(marker->marks()[0].substr(0, 5), "0081;");
  EXPECT_NE(marker->marks()[0].find(";Quillstone;"), std::string::npos);
}

// A file that cannot be marked as downloaded is kept, and the only trace is one log line. The
// count is compared with its value before the pull, since other tests may have logged the same
// text.
TEST_F(FilePull, UnmarkedFileIsStillSavedWithAWarning) {
  marker->failing = true;
  const std::string warning = "received file not marked as downloaded: the file system keeps no marks";
  const auto before = test::count_logged(warning);
  auto r = start_pull();
  frame(6, 0, 0, "hello world!");
  host(fmt::format(R"({{"event":"done","sha256":"{}","transfer":6}})", digest("hello world!")));
  wait_for(*r);
  ASSERT_TRUE(*r && **r) << ((*r) ? (*r)->error().to_string() : "");
  EXPECT_EQ((**r)->path, downloads() + "/report.pdf");
  EXPECT_EQ(listing(), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(test::count_logged(warning), before + 1);
}

// A way to break a pull that already has 6 of its 12 bytes, with the error its caller must then
// see.
struct FaultCase {
  const char* name;
  std::function<void(FilePull&)> fault;
  const char* error;
};

class PullFaults : public FilePull, public ::testing::WithParamInterface<FaultCase> {};
// However a pull fails, the part file must be gone by the time the caller has its result. The
// first frame is sent before the fault, so there is data on disk to clean up.
TEST_P(PullFaults, LeaveNoPartFileBehind) {
  auto r = start_pull();
  frame(6, 0, 0, "hello ");
  GetParam().fault(*this);
  wait_for(*r);
  ASSERT_TRUE(*r);
  ASSERT_FALSE(**r);
  EXPECT_EQ((*r)->error().text(), GetParam().error);
  EXPECT_TRUE(listing().empty()) << listing().front();
}
// "short" ends after 6 of 12 bytes and is reported as a checksum failure. "order" has the right
// offset but repeats frame number 0. "beyond" would bring the total to 6 + 7 = 13 bytes, one more
// than announced, and gets the same error as a wrong order.
INSTANTIATE_TEST_SUITE_P(
    Table, PullFaults,
    ::testing::Values(
        FaultCase{"digest",
                  [](FilePull& t) {
                    t.frame(6, 1, 6, "world!");
                    t.host(R"({"event":"done","sha256":"00","transfer":6})");
                  },
                  "The file checksum did not match. Please receive it again."},
        FaultCase{"short", [](FilePull& t) { t.host(R"({"event":"done","transfer":6})"); },
                  "The file checksum did not match. Please receive it again."},
        FaultCase{"order", [](FilePull& t) { t.frame(6, 0, 6, "world!"); },
                  "The file frames arrived in the wrong order."},
        FaultCase{"beyond", [](FilePull& t) { t.frame(6, 1, 6, "world!!"); },
                  "The file frames arrived in the wrong order."},
        FaultCase{"host cancel", [](FilePull& t) { t.host(R"({"error":"Gone.","op":"cancel","transfer":6})"); },
                  "Gone."},
        FaultCase{"user cancel", [](FilePull& t) { t.exchange->cancel_all(); t.settle(); }, "Transfer cancelled"},
        FaultCase{"idle", [](FilePull& t) { t.advance(61s); },
                  "Transfer timed out. Please reconnect and retry."},
        FaultCase{"shutdown", [](FilePull& t) { t.exchange->shutdown(); t.settle(); }, "Session ended"}),
    [](const auto& info) {
      // gtest accepts only letters, digits and underscores in parameter names, so the space in
      // "host cancel" has to be replaced.
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), ' ', '_');
      return n;
    });

struct Announcement {
  const char* result;  // the pull reply's result, transfer 7
  bool file;           // a pull of offered "big.iso" with the announced size, else of the clipboard
  const char* error;   // empty: registered
};
class PullAnnouncements : public Core, public ::testing::WithParamInterface<Announcement> {};
// A reply that fails the checks must leave nothing behind but the cancel sent to the host: no
// progress row and no part file. One that passes stays pending with one row.
TEST_P(PullAnnouncements, AreCheckedBeforeRegistering) {
  ready();
  std::optional<std::pair<std::uint64_t, RemoteFile>> file;
  if (GetParam().file) {
    // The offer is given the announced size, so that the size comparison passes and the limit
    // itself is tested.
    const auto announced = *protocol::parse_value(GetParam().result);
    file.emplace(0, RemoteFile{"big.iso", announced["size"].get<std::uint64_t>(), false});
  }
  auto r = spawn(exchange->pull(std::move(file)));
  const auto id = last_sent()["id"].get<std::uint64_t>();
  host(fmt::format(R"({{"id":{},"ok":true,"result":{}}})", id, GetParam().result));
  if (*GetParam().error) {
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->error().text(), GetParam().error);
    EXPECT_EQ(last_sent(), *protocol::parse_value(R"({"op":"cancel","transfer":7})"));
    EXPECT_TRUE(exchange->snapshot().transfers.empty());
  } else {
    EXPECT_FALSE(*r);  // registered: waiting for the frames
    EXPECT_EQ(exchange->snapshot().transfers.size(), 1u);
  }
  EXPECT_TRUE(listing().size() <= 1u);  // at most the part file of a registered pull
}
// The limits are included: 4194304 bytes of text (4 MiB) and a file of 4294967296 bytes (4 GiB)
// register, one byte more does not. Empty text is allowed but an empty image is not, and 67108865
// is one byte over 64 MiB. A pull of an offered file also needs the kind "file"; another kind
// means the clipboard has changed.
INSTANTIATE_TEST_SUITE_P(
    Table, PullAnnouncements,
    ::testing::Values(
        Announcement{R"({"kind":"text","size":0,"transfer":7})", false, ""},
        Announcement{R"({"kind":"text","size":4194304,"transfer":7})", false, ""},
        Announcement{R"({"kind":"text","size":4194305,"transfer":7})", false, "Invalid file transfer reply"},
        Announcement{R"({"kind":"image","size":0,"transfer":7})", false, "Invalid file transfer reply"},
        Announcement{R"({"kind":"image","size":67108865,"transfer":7})", false, "Invalid file transfer reply"},
        Announcement{R"({"kind":"file","size":5,"transfer":7})", false, "Invalid file transfer reply"},
        Announcement{R"({"kind":"text","size":"5","transfer":7})", false, "Invalid file transfer reply"},
        Announcement{R"({"kind":"file","name":"big.iso","size":4294967296,"transfer":7})", true, ""},
        Announcement{R"({"kind":"file","name":"big.iso","size":4294967297,"transfer":7})", true,
                     "Files are limited to 4 GB each."},
        Announcement{R"({"kind":"text","name":"big.iso","size":5,"transfer":7})", true,
                     "The remote clipboard changed. Choose Receive again."}));

// Offered files on the scripted host: a.txt, a folder, b.txt.
class ReceiveBatch : public FilePull {
 protected:
  // Indices are positions in the whole list, folders included: a.txt is 0, the folder 1 and b.txt
  // 2. This single event makes the revision 1, the number that `receive` passes on.
  void offer() {
    ready();
    host(R"({"event":"clipboard-changed","files":[{"name":"a.txt","size":1,"dir":false},)"
         R"({"name":"dir","size":0,"dir":true},{"name":"b.txt","size":1,"dir":false}]})");
    channel->take();
  }
  std::shared_ptr<std::optional<Result<std::vector<std::string>>>> receive(std::vector<std::uint64_t> indices,
                                                                           std::shared_ptr<std::atomic<bool>> cancel) {
    return spawn(exchange->receive_files(std::move(indices), 1, std::move(cancel)));
  }
};

TEST_F(ReceiveBatch, FoldersAloneGiveNothingAndTooManyAreRefused) {
  offer();
  // Index 1 is the folder, given twice, and 9 is past the end of the list. Nothing is left to
  // pull, which is an empty success and not an error.
  auto folders = receive({1, 1, 9}, nullptr);
  ASSERT_TRUE(*folders && **folders);
  EXPECT_TRUE((**folders)->empty());
  // The limit applies to the list as given: 21 entries are refused although all of them name the
  // same file.
  std::vector<std::uint64_t> many(21, 0);
  auto too_many = receive(many, nullptr);
  ASSERT_TRUE(*too_many);
  EXPECT_EQ((*too_many)->error().text(), "Receive up to 20 files at a time.");
  EXPECT_TRUE(channel->take().empty());  // nothing requested
}

TEST_F(ReceiveBatch, CancelStopsTheBatchAndRefusesTheLateAnnouncement) {
  offer();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto r = receive({0, 2}, cancel);
  EXPECT_EQ(last_sent(), *protocol::parse_value(R"({"id":1,"index":0,"op":"pull"})"));
  // The first pull has been requested but not announced, so there is no transfer to cancel yet.
  // When the announcement comes, it must be refused with a cancel for transfer 3, and b.txt must
  // not be asked for.
  cancel->store(true);
  exchange->cancel_all();
  settle();
  host(R"({"id":1,"ok":true,"result":{"kind":"file","name":"a.txt","size":1,"transfer":3}})");
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->error().text(), "Transfer cancelled");
  EXPECT_EQ(last_sent(), *protocol::parse_value(R"({"op":"cancel","transfer":3})"));
  EXPECT_TRUE(listing().empty());
}

TEST_F(FilePull, ChangedAnnouncementIsRefusedAndCancelled) {
  ready();
  auto r = spawn(exchange->pull(std::pair<std::uint64_t, RemoteFile>{0, RemoteFile{"report.pdf", 12, false}}));
  channel->take();
  // Only the capital R differs from the offer and the size is the same, so names are compared with
  // case.
  host(R"({"id":1,"ok":true,"result":{"kind":"file","name":"Report.pdf","size":12,"transfer":6}})");
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->error().text(), "The remote clipboard changed. Choose Receive again.");
  EXPECT_EQ(last_sent(), *protocol::parse_value(R"({"op":"cancel","transfer":6})"));
  EXPECT_TRUE(listing().empty());
}

// A pull first clears old part files from the folder. Age counts as well as the name: the part
// file dated back to 1970 goes, the one just written stays, and an ordinary file stays even if it
// is empty.
TEST_F(FilePull, OrphanedPartFilesAreRemovedAtTheNextPull) {
  std::filesystem::create_directories(downloads());
  const std::string old_part = downloads() + "/.0b0c7c1e-1f0a-4c8e-9a51-5b7a3c2d1e0f.part";
  const std::string fresh_part = downloads() + "/.1b0c7c1e-1f0a-4c8e-9a51-5b7a3c2d1e0f.part";
  std::ofstream(old_part) << "left";
  std::ofstream(fresh_part) << "left";
  std::ofstream(downloads() + "/report (5).pdf") << "";
  struct utimbuf old_times {1000, 1000};
  ::utime(old_part.c_str(), &old_times);
  auto r = start_pull();
  EXPECT_FALSE(std::filesystem::exists(old_part));
  EXPECT_TRUE(std::filesystem::exists(fresh_part));
  EXPECT_TRUE(std::filesystem::exists(downloads() + "/report (5).pdf"));
  exchange->shutdown();
  settle();
}

// The inline read on a scripted host: each reply as the test gives it.
class InlineRead : public Core {
 protected:
  // The read expects its caller to hold the exchange's lock. The guard lives in the coroutine
  // frame, so it is held from the first request until the read has finished, the release included.
  std::shared_ptr<std::optional<Result<std::optional<Content>>>> read(bool changed = false) {
    ready();
    return spawn([](std::shared_ptr<Exchange> e, bool changed) -> Task<Result<std::optional<Content>>> {
      auto guard = co_await e->lock();
      co_return co_await e->read_locked(changed);
    }(exchange, changed));
  }
  // Answers the last request with `result` (ok) or `error`.
  void answer(std::string_view result) {
    // Takes the id from the request itself, so tests need not count requests. `last_sent` consumes
    // that request, so each one can be answered only once.
    auto sent = last_sent();
    host(fmt::format(R"({{"id":{},"ok":true,"result":{}}})", sent["id"].get<std::uint64_t>(), result));
  }
  void refuse(std::string_view error) {
    auto sent = last_sent();
    host(fmt::format(R"({{"error":"{}","id":{},"ok":false}})", error, sent["id"].get<std::uint64_t>()));
  }
  // The read sends this operation after its content, for text and after errors as well as for
  // images. Tests must answer it before they look at the result.
  void release() {
    auto sent = channel->take();
    ASSERT_FALSE(sent.empty());
    auto last = *protocol::parse_value(sent.back());
    EXPECT_EQ(last["op"], "clipboard-image-release");
    host(fmt::format(R"({{"id":{},"ok":true}})", last["id"].get<std::uint64_t>()));
  }
};

// The two-byte character shows that the text is passed on as bytes. The digest kept for it has the
// kind as a prefix, in the form the host uses in its change events.
TEST_F(InlineRead, TextIsDecodedByteForByte) {
  auto r = read();
  answer(R"({"mime":"text/plain","text":"aMOpbGxv"})");
  release();
  ASSERT_TRUE(*r && **r && ***r);
  EXPECT_EQ((***r)->as_text(), "h\xC3\xA9llo");
  EXPECT_EQ(exchange->digests().received, "text:" + crypto::sha256_hex(as_bytes("h\xC3\xA9llo")));
}

TEST_F(InlineRead, ImageInChunksCheckedAgainstItsDigest) {
  // 12293 bytes make two chunks, one full chunk of 12288 and a rest of 5.
  const std::string img(12288 + 5, 'p');
  auto r = read();
  answer(fmt::format(R"({{"mime":"image/png","sha256":"{}","size":{}}})", crypto::sha256_hex(as_bytes(img)),
                     img.size()));
  answer(fmt::format(R"({{"data":"{}"}})", base64_encode(as_bytes(std::string_view(img).substr(0, 12288)))));
  // The full chunk is paced to 23.4375 ms, so the second request is out after 24 ms. The 5 bytes
  // of the last chunk need only about 10 microseconds, which the 1 ms further down covers.
  advance(24ms);  // the pace after the first chunk
  EXPECT_EQ(last_sent()["offset"], 12288);
  // Written out with id 3 because `last_sent` has just consumed the request that `answer` would
  // need.
  host(R"({"id":3,"ok":true,"result":{"data":"cHBwcHA="}})");
  advance(1ms);
  release();
  ASSERT_TRUE(*r && **r && ***r);
  EXPECT_EQ((***r)->kind, Content::Kind::Image);
  EXPECT_EQ((***r)->bytes.size(), img.size());
}

struct ReadFault {
  const char* first;   // the clipboard-content result
  const char* chunk;   // the first chunk's result, or empty
  const char* error;
};
class InlineReadFaults : public InlineRead, public ::testing::WithParamInterface<ReadFault> {};
// Whatever is wrong with the content, the host must still be sent the release, and the caller gets
// the first error found.
TEST_P(InlineReadFaults, FailAndStillRelease) {
  auto r = read();
  answer(GetParam().first);
  if (*GetParam().chunk) answer(GetParam().chunk);
  advance(1ms);  // the pace after a chunk
  release();
  ASSERT_TRUE(*r && !**r);
  EXPECT_EQ((*r)->error().text(), GetParam().error);
}
// Size and digest are checked before a chunk is requested, so those rows have none. An empty chunk
// is refused, as it would never move the offset on, and so is one of four bytes where three are
// due. The last rows cover a digest mismatch, invalid text and types that are not supported.
INSTANTIATE_TEST_SUITE_P(
    Table, InlineReadFaults,
    ::testing::Values(ReadFault{R"({"mime":"image/png","sha256":"ab"})", "", "image size"},
                      ReadFault{R"({"mime":"image/png","size":3})", "", "image hash"},
                      ReadFault{R"({"mime":"image/png","sha256":"ab","size":0})", "", "invalid clipboard image size"},
                      ReadFault{R"({"mime":"image/png","sha256":"ab","size":67108865})", "",
                                "invalid clipboard image size"},
                      ReadFault{R"({"mime":"image/png","sha256":"ab","size":3})", R"({"data":""})",
                                "invalid image chunk"},
                      ReadFault{R"({"mime":"image/png","sha256":"ab","size":3})", R"({"data":"YWFhYQ=="})",
                                "invalid image chunk"},
                      ReadFault{R"({"mime":"image/png","sha256":"AB","size":3})", R"({"data":"YWFh"})",
                                "clipboard image integrity check failed"},
                      ReadFault{R"({"mime":"text/plain","text":"/w=="})", "", "clipboard text is not UTF-8"},
                      ReadFault{R"({"mime":"image/jpeg"})", "", "unsupported clipboard type Some(\"image/jpeg\")"},
                      ReadFault{R"({})", "", "unsupported clipboard type None"}));

// A change is skipped for either of two reasons: its revision was already handled, or its digest
// is that of the content last read. Both give success without a value and send nothing. `handled`
// is still 1 after the skipped revision 2.
TEST_F(InlineRead, ARevisionOrAKnownDigestIsReadOnce) {
  ready();
  auto read_change = [&](ClipboardChange change) {
    return spawn([](std::shared_ptr<Exchange> e, ClipboardChange c) -> Task<Result<std::optional<Content>>> {
      co_return co_await e->read_changed(std::move(c));
    }(exchange, std::move(change)));
  };
  auto first = read_change({1, std::string("text:aa"), 1});
  answer(R"({"mime":"text/plain","text":"eA=="})");
  release();
  ASSERT_TRUE(*first && **first && ***first);
  auto again = read_change({1, std::string("text:bb"), 1});  // the same revision
  ASSERT_TRUE(*again && **again);
  EXPECT_FALSE(***again);
  auto known = read_change({1, "text:" + crypto::sha256_hex(as_bytes("x")), 2});  // what was just read
  ASSERT_TRUE(*known && **known);
  EXPECT_FALSE(***known);
  EXPECT_TRUE(channel->take().empty());  // neither was asked for
  EXPECT_EQ(exchange->digests().handled, 1u);
}

TEST_F(Core, ClipboardWritesKeepToTheAnnouncedTextLimit) {
  auto write = [&](std::string text) {
    return spawn(exchange->write_with(Content::text(text), false));
  };
  auto before_ready = write("early");  // an old host never says it is ready
  ASSERT_TRUE(*before_ready);
  EXPECT_EQ((*before_ready)->error().text(), "Update the host to 0.1.8 or newer to transfer text and files.");
  // This host allows 1000 bytes of text, far below the general limit, so 1001 must fail before
  // anything is sent and 1000 must pass.
  ready(R"("exchange":2,"textLimit":1000)");
  auto over = write(std::string(1001, 't'));
  ASSERT_TRUE(*over);
  EXPECT_EQ((*over)->error().text(), "Clipboard text is limited to 4 MB.");
  EXPECT_TRUE(channel->take().empty());
  EXPECT_FALSE(exchange->digests().sent);  // put back after each failure
  auto at = write(std::string(1000, 't'));
  EXPECT_EQ(last_sent()["op"], "send-start");
  // Set as soon as the transfer starts, before the host has confirmed it. A write that fails has
  // to clear it again, which the check above covers.
  EXPECT_EQ(exchange->digests().sent, signature(Content::text(std::string(1000, 't'))));
}

// With `changed` set, a type that cannot be read gives success without a value, where an ordinary
// read reports an error.
TEST_F(InlineRead, ChangedReadsSkipUnsupportedAndKnownContent) {
  auto r = read(true);
  answer(R"({"mime":"text/html"})");
  release();
  ASSERT_TRUE(*r && **r);
  EXPECT_FALSE(***r);
}

// Too long inline text is not the end with protocol 2: after the release the same read asks for
// the clipboard as a transfer. Its id is 3, after the content request and the release, and its
// data becomes the result of the read.
TEST_F(InlineRead, OversizedInlineTextIsRefusedBeforeDecodingAndPulled) {
  auto r = read();
  answer(fmt::format(R"({{"mime":"text/plain","text":"{}"}})", std::string(kMaxInlineTextBase64 + 4, 'A')));
  release();
  EXPECT_EQ(last_sent(), *protocol::parse_value(R"({"id":3,"op":"pull-clipboard"})"));
  host(R"({"id":3,"ok":true,"result":{"kind":"text","size":2,"transfer":8}})");
  frame(8, 0, 0, "ok");
  host(fmt::format(R"({{"event":"done","sha256":"{}","transfer":8}})", crypto::sha256_hex(as_bytes("ok"))));
  ASSERT_TRUE(*r && **r && ***r);
  EXPECT_EQ((***r)->as_text(), "ok");
}

// The limit itself is still allowed inline, so the read finishes without a pull.
TEST_F(InlineRead, TextOfExactlyFourMebibytesIsReadInline) {
  const std::string text(kMaxInlineText, 'a');
  auto r = read();
  answer(fmt::format(R"({{"mime":"text/plain","text":"{}"}})", base64_encode(as_bytes(text))));
  release();
  ASSERT_TRUE(*r && **r && ***r);
  EXPECT_EQ((***r)->bytes.size(), kMaxInlineText);
}

// Text over the bound from a host that cannot pull: the refusal is the error
// and nothing more is asked. The bound's own length without padding decodes
// to two bytes over and counts as over.
class InlineTextBound : public InlineRead, public ::testing::WithParamInterface<std::size_t> {};
TEST_P(InlineTextBound, RefusedWithAProtocolOneHost) {
  // Replaces the default of the other inline tests: with version 1 the reader may not fall back to
  // a pull.
  host(R"({"ready":true,"exchange":1})");
  auto r = spawn([](std::shared_ptr<Exchange> e) -> Task<Result<Content>> {
    co_return co_await e->read_clipboard();
  }(exchange));
  answer(fmt::format(R"({{"mime":"text/plain","text":"{}"}})", std::string(GetParam(), 'A')));
  release();
  ASSERT_TRUE(*r && !**r);
  EXPECT_EQ((*r)->error().text(), "Clipboard text is too large to read inline.");
  EXPECT_TRUE(channel->take().empty());
}
// 4194304 bytes need 1398102 groups of three, the last one padded. The same length without padding
// decodes to 1398102 * 3 = 4194306 bytes, which is the two bytes over.
INSTANTIATE_TEST_SUITE_P(Lengths, InlineTextBound,
                         ::testing::Values(kMaxInlineTextBase64, kMaxInlineTextBase64 + 4));

// Clipboard sync on a scripted host with an in-memory local clipboard.
class SyncScripted : public InlineRead {
 protected:
  // The sync task reads this fixture's focus watch: it ends here, before
  // the members go.
  ~SyncScripted() override {
    // The base destructor repeats these steps, which works because shutdown may be called more
    // than once.
    exchange->shutdown();
    channel->to_viewer.send(datachannel::channel_event::Closed{});
    settle();
  }
  // Can be called once per test, since it moves the receiver out of the fixture. Changes the host
  // announced earlier are still queued in it. The completion only sets the flag, so `ended` tells
  // that sync has stopped but not why.
  void start_sync() {
    auto [tx, rx] = unbounded_channel<ClipboardChange>();
    (void)tx;
    focus_watch.publish(true);
    asio::co_spawn(ctx, clipboard::sync(exchange, local, std::move(*changes), &focus_watch),
                   [ended = ended_flag](std::exception_ptr) { *ended = true; });
    settle();
  }
  // Searches only `seen`, so messages must first go through `take_last`. Those read directly from
  // the channel are not counted.
  std::size_t count(std::string_view op) {
    std::size_t n = 0;
    for (auto& t : seen) n += t.find("\"op\":\"" + std::string(op) + "\"") != std::string::npos;
    return n;
  }
  // Takes what the viewer sent into `seen`; the last one parsed.
  JsonValue take_last() {
    // Gives null when nothing was sent, without recording a failure as `last_sent` does, so a test
    // can check for silence with `is_null`.
    auto all = channel->take();
    seen.insert(seen.end(), all.begin(), all.end());
    return all.empty() ? JsonValue() : *protocol::parse_value(all.back());
  }
  std::shared_ptr<platform::fake::MemoryPasteboard> board = std::make_shared<platform::fake::MemoryPasteboard>();
  std::shared_ptr<clipboard::System> local = std::make_shared<clipboard::System>(board);
  Watch<bool> focus_watch{false};
  std::vector<std::string> seen;
  // Shared with the sync task's completion, which can run as the base
  // fixture's context goes, after this fixture's members.
  std::shared_ptr<bool> ended_flag = std::make_shared<bool>(false);
  bool ended() const { return *ended_flag; }
};

TEST_F(SyncScripted, QueuedHostChangesGiveOneRead) {
  board->set(platform::fake::PasteboardContent::with_text("local"));
  ready(R"("exchange":2,"clipboardEvents":true)");
  start_sync();
  host(R"({"digest":"text:aa","event":"clipboard-changed","files":[],"size":1})");
  auto first = take_last();
  ASSERT_EQ(first["op"], "clipboard-content");
  // These three arrive while the first read still waits for its reply. They queue up, and only the
  // newest needs a read of its own, since reading always gives the current clipboard.
  for (const char* d : {"bb", "cc", "dd"})
    host(fmt::format(R"({{"digest":"text:{}","event":"clipboard-changed","files":[],"size":1}})", d));
  host(fmt::format(R"({{"id":{},"ok":true,"result":{{"mime":"text/plain","text":"eA=="}}}})",
                   first["id"].get<std::uint64_t>()));
  auto release = take_last();
  ASSERT_EQ(release["op"], "clipboard-image-release");
  host(fmt::format(R"({{"id":{},"ok":true}})", release["id"].get<std::uint64_t>()));
  // The local write runs on the blocking pool; then the newest change is read.
  for (int i = 0; i < 5000; ++i) {
    {
      // The inner block frees the lock before the context runs, as `send_text` takes the same
      // mutex on this thread.
      std::lock_guard lock(channel->mu);
      if (!channel->sent.empty()) break;
    }
    ctx.restart();
    if (ctx.poll() == 0) ctx.run_one_for(std::chrono::milliseconds(1));
    // Lets a wait on the virtual clock end too, in steps of 1 ms for each 50 rounds. Even all 5000
    // rounds add only 100 ms.
    if (i % 50 == 49) advance(1ms);
  }
  auto second = take_last();
  EXPECT_EQ(second["op"], "clipboard-content");
  EXPECT_EQ(count("clipboard-content"), 2u);  // one for the first change, one for the newest of three
  EXPECT_EQ(**board->text(), "x");
  exchange->shutdown();
  settle();
  EXPECT_TRUE(ended());
}

// What the clipboard holds at the first poll is only the starting point and is not sent. The later
// copy is unseen at 249 ms and goes out as a transfer at 250 ms.
TEST_F(SyncScripted, LocalCopyIsSeenAtTheNextQuarterSecondPoll) {
  board->set(platform::fake::PasteboardContent::with_text("there at the start"));
  ready(R"("exchange":2,"clipboardEvents":true)");
  start_sync();
  advance(0ms);  // the first poll is immediate: what is there then is never sent
  EXPECT_TRUE(take_last().is_null());
  board->set(platform::fake::PasteboardContent::with_text("copied"));
  advance(249ms);
  EXPECT_TRUE(take_last().is_null());
  advance(1ms);
  auto start = take_last();
  EXPECT_EQ(start["op"], "send-start");
  EXPECT_EQ(start["name"], "Clipboard text");
}

// Sync needs `clipboardEvents` in the capabilities. Without it the task ends at once, logs one
// line and sends nothing.
TEST_F(SyncScripted, OldHostGetsOneInformationLine) {
  const auto before = test::count_logged("automatic clipboard sync off (update the host)");
  ready(R"("exchange":2)");
  start_sync();
  EXPECT_TRUE(ended());
  EXPECT_EQ(test::count_logged("host does not announce clipboard changes; automatic clipboard sync off (update the host)"),
            before + 1);
  EXPECT_TRUE(channel->take().empty());
}

// Without a ready message sync cannot know whether the host supports it, so it waits for 20 s and
// then ends.
TEST_F(SyncScripted, NoCapabilitiesWithinTwentySecondsEndsSync) {
  start_sync();
  advance(19s);
  EXPECT_FALSE(ended());
  advance(1s);
  EXPECT_TRUE(ended());
}

// With protocol 2 this text would lead to a pull, as `large_clipboard` accepts it. With protocol 1
// the host's own words reach the caller, after the release.
TEST_F(InlineRead, ProtocolOneRefusalIsTheError) {
  host(R"({"ready":true,"exchange":1})");
  auto r = spawn([](std::shared_ptr<Exchange> e) -> Task<Result<Content>> {
    co_return co_await e->read_clipboard();
  }(exchange));
  refuse("Clipboard text exceeds 32 KB. Use a larger clipboard transfer.");
  release();
  ASSERT_TRUE(*r && !**r);
  EXPECT_EQ((*r)->error().text(), "Clipboard text exceeds 32 KB. Use a larger clipboard transfer.");
}

}  // namespace
}  // namespace qs::viewer
