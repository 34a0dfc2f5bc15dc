/*
 * Checks clipboard reads and writes from the request coroutine, through the command queue, to the
 * input thread that touches the pasteboard. The fixture supplies fake services and keeps shared
 * pointers to them, so a test can look at the pasteboard, the typed shortcuts and the write record
 * after a request returns. Most tests start the real thread. The time-out tests build the channel
 * by hand and leave it unread, so that the virtual clock alone decides when a request gives up.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/crypto.h"
#include "host/input/clipboard_requests.h"
#include "platform/fake/display_server.h"
#include "platform/fake/input_injector.h"
#include "platform/fake/pasteboard.h"
#include "tests/host/input/support.h"

namespace qs::host::input {
namespace {

using platform::fake::CharacterClicked;
using platform::fake::MemoryPasteboard;
using platform::fake::PasteboardContent;
using platform::fake::Posted;

class ClipboardRequests : public ::testing::Test {
 protected:
  InputServices services() {
    InputServices s = testing::fake_services(injector, displays, clock);
    // Hands out the fixture's own pasteboard, so the test inspects the same object that the input
    // thread writes.
    s.make_pasteboard = [this]() -> Result<std::shared_ptr<platform::Pasteboard>> { return pasteboard; };
    s.clipboard_record = record;
    return s;
  }

  template <class T>
  T run(Task<T> task) {
    // Blocks the calling thread until the coroutine finishes, so it must not be called from work
    // running on the runtime itself. An exception from the task comes out of get.
    return asio::co_spawn(runtime.context(), std::move(task), asio::use_future).get();
  }

  Result<std::string> text(InputHandle h, std::optional<std::string> t, bool paste, bool copy) {
    return run(read_clipboard_text(std::move(h), std::move(t), paste, copy, clock));
  }

  // The shortcut characters the injector typed since the last look.
  std::vector<char32_t> shortcuts() {
    std::vector<char32_t> out;
    // Taking the events empties the injector's list, so a second call reports only newer
    // shortcuts. Events of other kinds are taken too and dropped.
    for (auto& e : injector->take_events())
      if (auto* c = std::get_if<CharacterClicked>(&e)) out.push_back(c->c);
    return out;
  }

  std::shared_ptr<platform::fake::RecordingInjector> injector = std::make_shared<platform::fake::RecordingInjector>();
  std::shared_ptr<platform::fake::FakeDisplayServer> displays =
      std::make_shared<platform::fake::FakeDisplayServer>(platform::PixelSize{1920, 1080});
  std::shared_ptr<MemoryPasteboard> pasteboard = std::make_shared<MemoryPasteboard>();
  std::shared_ptr<HostClipboardWrite> record = std::make_shared<HostClipboardWrite>();
  VirtualClock clock;
  // Declared last so that it is destroyed first, before the clock and the fakes that its tasks may
  // still use.
  Runtime runtime{1};
};

TEST_F(ClipboardRequests, TextWriteIsRecordedWithItsSignature) {
  auto h = *start_thread(services());
  ASSERT_TRUE(text(h, std::string("abc"), false, false));
  EXPECT_EQ(pasteboard->content().text, "abc");
  // The record is shared with the input thread, so it is read under its mutex.
  std::lock_guard lock(record->mu);
  ASSERT_TRUE(record->last);
  EXPECT_EQ(record->last->signature.text,
            "text:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(record->last->signature.size, 3u);
  // The stored count is the pasteboard's count after the write, which ties the record to this
  // write and not to the state before it.
  EXPECT_EQ(record->last->change_count, pasteboard->change_count());
}

// With both flags set only the copy shortcut is pressed. The whole list is compared, so an extra
// paste would fail the test.
struct ShortcutCase {
  bool paste;
  bool copy;
  std::vector<char32_t> pressed;
};

class TextWriteShortcuts : public ClipboardRequests, public ::testing::WithParamInterface<ShortcutCase> {};

TEST_P(TextWriteShortcuts, FollowTheWrite) {
  auto h = *start_thread(services());
  ASSERT_TRUE(text(h, std::string("x"), GetParam().paste, GetParam().copy));
  EXPECT_EQ(shortcuts(), GetParam().pressed);
}

INSTANTIATE_TEST_SUITE_P(Flags, TextWriteShortcuts,
                         ::testing::Values(ShortcutCase{true, false, {U'v'}}, ShortcutCase{false, true, {U'c'}},
                                           ShortcutCase{true, true, {U'c'}}, ShortcutCase{false, false, {}}),
                         [](const auto& i) {
                           return std::string(i.param.paste ? "paste" : "nopaste") + (i.param.copy ? "_copy" : "_nocopy");
                         });

TEST_F(ClipboardRequests, CopyWithoutTextPressesCopyAndReadsNothing) {
  auto h = *start_thread(services());
  pasteboard->set(PasteboardContent::with_text("old"));
  auto r = text(h, std::nullopt, false, true);
  ASSERT_TRUE(r);
  // The answer is an empty string although the pasteboard holds "old": a copy request does not
  // return what was there before.
  EXPECT_EQ(*r, "");
  EXPECT_EQ(shortcuts(), std::vector<char32_t>{U'c'});
}

TEST_F(ClipboardRequests, ReadsRefuseFilesButImagesSeeNone) {
  auto h = *start_thread(services());
  auto both = PasteboardContent::with_files({"file:///tmp/a"});
  // The content has text as well as files, which shows that the files decide: the text read is
  // refused even though text is present.
  both.text = "t";
  pasteboard->set(both);
  EXPECT_EQ(text(h, std::nullopt, false, false).error().text(),
            "The clipboard contains files. Choose Receive under Clipboard & Files.");
  auto img = run(read_clipboard_image(h, std::nullopt, std::nullopt, false, clock));
  ASSERT_TRUE(img);
  // Finding no image is a success with an empty optional, not an error, both for files and for
  // plain text.
  EXPECT_FALSE(img->has_value());
  pasteboard->set(PasteboardContent::with_text("only text"));
  img = run(read_clipboard_image(h, std::nullopt, std::nullopt, false, clock));
  ASSERT_TRUE(img);
  EXPECT_FALSE(img->has_value());
  EXPECT_EQ(*text(h, std::nullopt, false, false), "only text");
}

TEST_F(ClipboardRequests, ImageWriteRecordsOnlyWithASignature) {
  auto h = *start_thread(services());
  platform::RgbaImage img{1, 1, {1, 2, 3, 4}};
  ASSERT_TRUE(run(read_clipboard_image(h, img, std::nullopt, false, clock)));
  EXPECT_EQ(pasteboard->content().image, img);
  {
    // The lock sits in its own block so that it is released before the next request, which updates
    // the same record.
    std::lock_guard lock(record->mu);
    EXPECT_FALSE(record->last);
  }
  // The signature is made up and does not describe the image. It must come back unchanged, so the
  // caller's value is stored and not recomputed.
  ClipboardSignature sig{"image:" + std::string(64, 'a'), 77};
  ASSERT_TRUE(run(read_clipboard_image(h, img, sig, true, clock)));
  EXPECT_EQ(shortcuts(), std::vector<char32_t>{U'v'});
  std::lock_guard lock(record->mu);
  ASSERT_TRUE(record->last);
  EXPECT_EQ(record->last->signature, sig);
}

TEST_F(ClipboardRequests, FailedWriteLeavesTheRecord) {
  auto h = *start_thread(services());
  pasteboard->fail_writes(true);
  // Paste is requested, yet no shortcut may follow a failed write, since it would paste whatever
  // the pasteboard held before.
  EXPECT_FALSE(text(h, std::string("abc"), true, false));
  EXPECT_TRUE(shortcuts().empty());
  std::lock_guard lock(record->mu);
  EXPECT_FALSE(record->last);
}

TEST_F(ClipboardRequests, BusyThreadTimesOutAndStillWritesLater) {
  // Nobody reads the queue until the test lets the thread run.
  auto [tx, rx] = make_command_channel<InputCommand>(kCommandCapacity);
  InputHandle h{tx, std::make_shared<std::atomic<std::uint64_t>>(0)};
  auto pending = asio::co_spawn(runtime.context(), read_clipboard_text(h, std::string("late"), false, false, clock),
                                asio::use_future);
  while (clock.pending_timers() == 0) std::this_thread::yield();
  // The clock moves only after the request has set its timer, or the deadline would be counted
  // from the later time. At 2999 ms the request must still be pending, and one more millisecond
  // reaches the limit of 3000.
  clock.advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(pending.get().error().text(), "Clipboard timed out");
  { auto drop = std::move(tx); }
  { auto drop = std::move(h); }
  // The loop runs on the test's own thread and returns once the queue is drained and its senders
  // are gone, which is why tx and h are dropped first. The command outlived its caller's time-out
  // and is still carried out.
  injector_loop(std::move(rx), std::make_shared<std::atomic<std::uint64_t>>(0), services());
  EXPECT_EQ(pasteboard->content().text, "late");
}

TEST_F(ClipboardRequests, ImageRequestWaitsEightSeconds) {
  auto [tx, rx] = make_command_channel<InputCommand>(kCommandCapacity);
  InputHandle h{tx, std::make_shared<std::atomic<std::uint64_t>>(0)};
  auto pending = asio::co_spawn(runtime.context(), read_clipboard_image(h, std::nullopt, std::nullopt, false, clock),
                                asio::use_future);
  while (clock.pending_timers() == 0) std::this_thread::yield();
  clock.advance(std::chrono::seconds(8));
  EXPECT_EQ(pending.get().error().text(), "Image clipboard timed out");
}

TEST_F(ClipboardRequests, DisabledThreadAnswersUnavailableAtOnce) {
  auto s = services();
  s.disabled = true;
  // A disabled service still yields a valid handle; the refusal comes with each request, without
  // moving the clock.
  auto h = *start_thread(std::move(s));
  EXPECT_EQ(text(h, std::nullopt, false, false).error().text(), "Clipboard unavailable");
  EXPECT_EQ(run(read_clipboard_image(h, std::nullopt, std::nullopt, false, clock)).error().text(),
            "Image clipboard unavailable");
}

TEST_F(ClipboardRequests, AfterShutdownTheServiceIsUnavailable) {
  auto h = *start_thread(services());
  send_command_blocking(h, true);
  // The message differs from the disabled case: here the service itself has gone, not just the
  // clipboard.
  EXPECT_EQ(text(h, std::nullopt, false, false).error().text(), "Input service unavailable");
}

TEST_F(ClipboardRequests, MissingPasteboardIsReportedAndRetried) {
  int attempts = 0;
  auto s = services();
  s.make_pasteboard = [&]() -> Result<std::shared_ptr<platform::Pasteboard>> {
    if (++attempts == 1) return fail(std::string(platform::kPasteboardUnavailableText));
    return pasteboard;
  };
  auto h = *start_thread(std::move(s));
  EXPECT_EQ(text(h, std::string("a"), false, false).error().text(), platform::kPasteboardUnavailableText);
  EXPECT_TRUE(text(h, std::string("a"), false, false));
  // Two attempts for two requests: the first failure is not remembered, and the thread does not
  // need restarting.
  EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace qs::host::input
