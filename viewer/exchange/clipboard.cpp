/*
 * Keeps the local clipboard and the host's clipboard in step while syncing is enabled and the
 * viewer has focus. One loop in sync takes events from a queue fed by a poll timer, the focus
 * watch, the host's changes and the end of the exchange. Its passes go through sync_focused, which
 * first sends a local change, then fetches and writes the newest host change. Copies carries the
 * state from pass to pass; its signature keeps content that came from the host from being sent
 * back. Clipboard access runs as blocking jobs, so focus is checked again around each wait.
 */
#include "viewer/exchange/clipboard.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <mutex>
#include <variant>

#include "base/escaped.h"
#include "base/log.h"
#include "platform/linux/x11_pasteboard.h"
#include "protocol/clipboard_image.h"
#include "protocol/log_text.h"
#include "viewer/exchange/exchange.h"

namespace qs::viewer::clipboard {

namespace {

constexpr std::string_view kTarget = "quillstone_client::clipboard";
constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool too_many_pixels(std::uint64_t w, std::uint64_t h) {
  // The side checks come first, so the product is computed only for sides within the limit.
  return w > kMaxLocalSide || h > kMaxLocalSide || w * h > kMaxLocalPixels;
}

// The PNG header's size, read before anything is decoded.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::span<const std::uint8_t> b) {
  // 24 bytes cover the 8-byte signature, the chunk length, the type at 12, the width at 16 and the
  // height at 20.
  if (b.size() < 24 || !std::equal(kPngSignature.begin(), kPngSignature.end(), b.begin())) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(b.data() + 12), 4) != "IHDR") return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
  };
  // PNG numbers are big-endian: 00 00 07 80 reads as 1920.
  return std::pair{be32(16), be32(20)};
}

}  // namespace

std::atomic<bool> ENABLED{true};

// Starts as false, so nothing is synced through this watch until something sets it.
Watch<bool>& focus() {
  static Watch<bool> watch(false);
  return watch;
}

bool active(const Watch<bool>& focus_watch) { return ENABLED.load(std::memory_order_relaxed) && focus_watch.value(); }

std::optional<std::int64_t> System::change_count() { return pasteboard_->change_count(); }

// An empty result means there is nothing to sync and is not an error. Files are looked for first,
// then an image, then text, so text beside an image is ignored.
Result<std::optional<Content>> System::read() {
  auto urls = pasteboard_->item_file_urls();
  if (urls) {
    // One file URL is enough to skip the whole clipboard, even if it also offers text or an image.
    // A failed URL query is not reported; reading goes on to the image.
    for (const auto& u : *urls)
      if (u) return std::optional<Content>();
  }
  auto image = pasteboard_->image();
  if (!image) {
    // The cause is recognised by its exact text, so the pasteboard must return this constant
    // unwrapped.
    if (image.error().text() == protocol::exchange::kImageTooManyPixelsText) return fail(std::string(kTooManyPixelsText));
    return fail(Error("Could not read the clipboard image", image.error()));
  }
  if (*image) {
    const auto& img = **image;
    // Checked before encoding, so no time goes into compressing an image that will be refused.
    if (too_many_pixels(img.width, img.height)) return fail(std::string(kTooManyPixelsText));
    auto png = protocol::exchange::encode_clipboard_png(img);
    if (!png) {
      if (png.error().text() == protocol::exchange::kImageTooLargeText) {
        QS_DEBUG(kTarget, "clipboard image over 64 MB is not synced");
        return std::optional<Content>();
      }
      return fail(std::move(png).error());
    }
    if (png->size() > kMaxLocalPng) {
      QS_DEBUG(kTarget, "clipboard image over 64 MB is not synced");
      return std::optional<Content>();
    }
    return std::optional<Content>(Content::image(std::move(*png)));
  }
  auto text = pasteboard_->text();
  if (!text) return fail(Error("Could not read the clipboard text", text.error()));
  if (!*text) return std::optional<Content>();
  if ((*text)->size() > kMaxLocalText) {
    QS_DEBUG(kTarget, "clipboard text over 4 MB is not synced");
    return std::optional<Content>();
  }
  return std::optional<Content>(Content::text(**text));
}

Result<void> System::write(const Content& content) {
  if (content.kind == Content::Kind::Text) return pasteboard_->write_text(content.as_text());
  auto size = png_size(content.bytes);
  if (!size) return fail("The clipboard image is not a PNG.");
  // The header is checked before decoding because a small PNG can expand into a very large bitmap.
  if (too_many_pixels(size->first, size->second)) return fail(std::string(kTooManyPixelsText));
  auto image = protocol::exchange::decode_clipboard_png(content.bytes);
  if (!image) return fail(std::move(image).error());
  return pasteboard_->write_image(*image);
}

Result<std::shared_ptr<platform::Pasteboard>> system_pasteboard() {
  static std::mutex mu;
  static std::shared_ptr<platform::Pasteboard> opened;
  // Held while opening, so concurrent callers share one pasteboard. Only success is stored; after
  // a failure the next call tries again.
  std::lock_guard lock(mu);
  if (opened) return opened;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return fail(std::string(platform::kPasteboardUnavailableText));
  auto x11 = platform::linux_impl::X11Pasteboard::open(
      display, {protocol::exchange::decode_clipboard_png, protocol::exchange::encode_clipboard_png});
  if (!x11) return fail(Error(std::string(platform::kPasteboardUnavailableText), x11.error()));
  opened = std::move(*x11);
  return opened;
}

Result<std::shared_ptr<Local>> system_clipboard() {
  static std::mutex mu;
  static std::shared_ptr<Local> opened;
  std::lock_guard lock(mu);
  if (opened) return opened;
  auto board = system_pasteboard();
  if (!board) return fail(std::move(board).error());
  opened = std::make_shared<System>(std::move(*board));
  return opened;
}

// Records a host change for a later pass. With revision 7 and digest A known, revision 8 with
// digest A only advances the revision. If either digest is missing, the change counts as new
// content.
void Copies::remote_change(ClipboardChange change) {
  if (change.revision == remote_revision) return;
  remote_revision = change.revision;
  if (change.digest && remote_digest && *change.digest == *remote_digest) return;
  remote_digest = change.digest;
  pending = std::move(change);
  // Content fetched for an older change must not be written once a newer one is known.
  unwritten.reset();
}

namespace {

struct Change {
  ClipboardChange change;
};
struct ChangesEnded {};
struct FocusChanged {};
struct Poll {};
struct Closed {};
struct Ready {};
struct WaitOver {};
using Event = std::variant<Change, ChangesEnded, FocusChanged, Poll, Closed, Ready, WaitOver>;

// The feeders of one sync task's queue, each stopped when the task ends.
class Feeders {
 public:
  Feeders(asio::any_io_executor strand, Clock& clock, UnboundedSender<Event> queue)
      : strand_(std::move(strand)), clock_(clock), queue_(std::make_shared<Shared>()) {
    queue_->tx = std::move(queue);
  }
  // Clearing the sender and setting stopped under the lock means a timer callback already running
  // can neither send nor arm itself again afterwards. The clock's cancel is called with that lock
  // held, so it must not wait for a running callback.
  ~Feeders() {
    {
      std::lock_guard lock(queue_->mu);
      queue_->tx.reset();
      for (auto t : queue_->timers) clock_.cancel(t);
      queue_->stopped = true;
    }
    // Cancellation signals are not thread-safe, so they are emitted on the strand the tasks run
    // on. The captured pointer keeps the signal alive until then.
    for (auto& s : signals_)
      asio::post(strand_, [s] { s->emit(asio::cancellation_type::terminal); });
  }

  void spawn(Task<void> task) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    signals_.push_back(signal);
    // The completion handler also holds the signal, so its slot outlives the Feeders object if the
    // task ends later.
    asio::co_spawn(strand_, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [signal, end = escaped::task_end()](
                                                                    std::exception_ptr e) { end(e); }));
  }
  // `event` at `at`, and with `period` again after each.
  void timer(Instant at, std::optional<Duration> period, Event event) {
    arm(queue_, clock_, at, period, std::move(event));
  }
  // The returned function holds the shared queue, not this object, so calling it after the Feeders
  // is gone does nothing.
  std::function<void(Event)> pusher() const {
    return [q = queue_](Event e) {
      std::lock_guard lock(q->mu);
      if (q->tx) q->tx->send(std::move(e));
    };
  }

 private:
  struct Shared {
    std::mutex mu;
    std::optional<UnboundedSender<Event>> tx;
    std::vector<Clock::TimerId> timers;
    bool stopped = false;
  };
  static void arm(std::shared_ptr<Shared> q, Clock& clock, Instant at, std::optional<Duration> period, Event e) {
    std::lock_guard lock(q->mu);
    if (q->stopped) return;
    std::weak_ptr<Shared> weak = q;
    // The callback takes the same mutex, so schedule must not run it inline, even when the time
    // has already come. The weak pointer keeps a waiting timer from holding the queue alive.
    q->timers.push_back(clock.schedule(at, [weak, &clock, at, period, e] {
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard lock(s->mu);
        if (s->tx) s->tx->send(e);
      }
      // The lock is released by now, because arm takes it again.
      if (period) {
        // With a period of 250 ms, a poll due at 1000 that runs at 1600 steps through 1250 and
        // 1500 and is armed for 1750.
        Instant next = at + *period;
        while (next <= clock.now()) next += *period;  // missed polls are skipped
        arm(s, clock, next, period, e);
      }
    }));
  }

  asio::any_io_executor strand_;
  Clock& clock_;
  std::shared_ptr<Shared> queue_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
};

std::string full_text(const Error& e) { return e.to_string(); }

const char* kind_word(const Content& c) { return c.kind == Content::Kind::Text ? "text" : "image"; }

// One pass; an error ends it (logged by the caller).
Task<Result<void>> sync_focused(Copies& copies, Local& local, Watch<bool>& focus_watch, bool focus_changed,
                                Exchange& exchange) {
  auto is_active = [&] { return active(focus_watch); };
  if (is_active()) {
    // Taken before the read: if the clipboard changes in between, the stored count is already old
    // and the next poll reads again.
    const auto count = local.change_count();
    if (focus_changed || !count || count != copies.local_count) {
      // The job may start after focus has gone, so it checks again before touching the clipboard.
      auto reading = [&local, &focus_watch]() -> Result<std::optional<Content>> {
        if (!active(focus_watch)) return std::optional<Content>();
        return local.read();
      };
      auto job = run_blocking(std::move(reading));
      auto read = co_await std::move(job);
      if (!read) co_return fail(std::move(read).error());
      // When focus was lost during the read, the result is dropped and local_count stays as it
      // was.
      if (is_active()) {
        // A successful read lets an error logged earlier be logged again.
        copies.reported.clear();
        copies.local_count = count;
        if (*read) {
          const std::string sig = exchange::signature(**read);
          if (!copies.local_signature) {
            copies.local_signature = sig;  // what is there at the start is never sent
          } else if (*copies.local_signature != sig) {
            // Taken now, because the content is moved away in the next call.
            const char* kind = kind_word(**read);
            auto writing = exchange.write_with(std::move(**read), false);
            auto wrote = co_await std::move(writing);
            if (!wrote) co_return fail(std::move(wrote).error());
            if (is_active()) {
              copies.local_signature = sig;
              // The local copy has just gone to the host, so an older host change still waiting
              // must not overwrite it.
              copies.pending.reset();
              copies.unwritten.reset();
              QS_INFO(kTarget, "clipboard: here \xE2\x86\x92 host ({})", kind);
            }
          }
        }
      }
    }
  }
  if (!is_active()) co_return Result<void>{};
  if (copies.pending) {
    ClipboardChange change = std::move(*copies.pending);
    // Cleared before fetching, so a change that fails to arrive is not requested again on each
    // poll.
    copies.pending.reset();
    // The write below goes ahead only if the count still equals this. If it was 41 and the user
    // copies something during the fetch, 42 is found, the host's content is dropped and the next
    // active poll reads the user's copy.
    copies.write_base = copies.local_count;
    auto reading = exchange.read_changed(std::move(change));
    auto read = co_await std::move(reading);
    if (!read) co_return fail(std::move(read).error());
    copies.reported.clear();
    copies.unwritten = std::move(*read);
  }
  if (!copies.unwritten) co_return Result<void>{};
  enum class Outcome { Written, Changed, Inactive };
  struct WriteResult {
    Outcome outcome = Outcome::Inactive;
    std::optional<std::int64_t> count;
  };
  // The captured references stay valid because this coroutine waits for the job before going on.
  auto writing = [&local, &focus_watch, &exchange, &copies]() -> Result<WriteResult> {
    if (!ENABLED.load(std::memory_order_relaxed) || !focus_watch.value() || exchange.is_closed())
      return WriteResult{Outcome::Inactive, {}};
    if (local.change_count() != copies.write_base) return WriteResult{Outcome::Changed, {}};
    QS_TRY(local.write(*copies.unwritten));
    return WriteResult{Outcome::Written, local.change_count()};
  };
  auto job = run_blocking(std::move(writing));
  auto wrote = co_await std::move(job);
  // After a failed write the content stays in unwritten, so a later pass tries again.
  if (!wrote) co_return fail(std::move(wrote).error());
  switch (wrote->outcome) {
    case Outcome::Inactive:
      // The content is kept and can be written when focus returns.
      break;
    case Outcome::Changed:
      copies.unwritten.reset();
      break;
    case Outcome::Written: {
      if (!is_active()) break;
      Content written = std::move(*copies.unwritten);
      copies.unwritten.reset();
      // The count after our own write, so the next poll does not take it for a local change.
      copies.local_count = wrote->count;
      // The clipboard may return other bytes than were written, such as a re-encoded PNG. The
      // signature must match what later reads return, or the host's content would be sent back to
      // it.
      auto reading = [&local, &focus_watch]() -> Result<std::optional<Content>> {
        if (!active(focus_watch)) return std::optional<Content>();
        return local.read();
      };
      auto back_job = run_blocking(std::move(reading));
      auto back = co_await std::move(back_job);
      if (!back) co_return fail(std::move(back).error());
      if (is_active()) copies.local_signature = exchange::signature(*back ? **back : written);
      QS_INFO(kTarget, "clipboard: host \xE2\x86\x92 here ({})", kind_word(written));
      break;
    }
  }
  co_return Result<void>{};
}

}  // namespace

// Runs in two stages, first waiting for the host's capabilities, then handling events until the
// exchange closes or the change stream ends. Each return destroys the Feeders, which stops its
// tasks and timers.
Task<void> sync(std::shared_ptr<Exchange> exchange, std::shared_ptr<Local> local, Receiver<ClipboardChange> changes,
                Watch<bool>* focus_watch) {
  Watch<bool>& watch = focus_watch ? *focus_watch : focus();
  Clock& clock = exchange->clock();
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto [tx, rx] = unbounded_channel<Event>();
  Feeders feeders(strand, clock, std::move(tx));
  auto push = feeders.pusher();
  {
    // The coroutine takes parameters instead of captures, because the lambda object is gone before
    // the task finishes; parameters live in its own frame.
    auto closing = [](std::shared_ptr<Exchange> ex, std::function<void(Event)> push) -> Task<void> {
      co_await ex->closed();
      push(Closed{});
    };
    feeders.spawn(closing(exchange, push));
  }
  // The host's capabilities, waited for at most 20 s.
  if (!(exchange->is_ready() && !exchange->is_closed())) {
    auto readying = [](std::shared_ptr<Exchange> ex, std::function<void(Event)> push) -> Task<void> {
      co_await ex->ready_notified();
      push(Ready{});
    };
    feeders.spawn(readying(exchange, push));
    feeders.timer(clock.now() + std::chrono::seconds(20), std::nullopt, WaitOver{});
    for (;;) {
      auto receiving = rx.recv();
      auto e = co_await std::move(receiving);
      if (!e || std::holds_alternative<Closed>(*e)) break;
      if (std::holds_alternative<Ready>(*e) || std::holds_alternative<WaitOver>(*e)) break;
    }
    // The exchange's state decides, not the event that ended the wait: a host that became ready
    // just as the time ran out is still accepted.
    if (!exchange->is_ready() || exchange->is_closed()) {
      if (exchange->is_closed()) QS_INFO(kTarget, "clipboard sync stopped: session ended");
      co_return;
    }
  }
  if (!exchange->clipboard_events()) {
    QS_INFO(kTarget, "host does not announce clipboard changes; automatic clipboard sync off (update the host)");
    co_return;
  }
  {
    auto changing = [](Receiver<ClipboardChange> changes, std::function<void(Event)> push) -> Task<void> {
      for (;;) {
        auto receiving = changes.recv();
        auto c = co_await std::move(receiving);
        if (!c) break;
        push(Change{std::move(*c)});
      }
      push(ChangesEnded{});
    };
    feeders.spawn(changing(std::move(changes), push));
    auto focusing = [](Watch<bool>* w, std::function<void(Event)> push) -> Task<void> {
      // The version seen last is passed to each wait, so a focus change between two waits is
      // noticed.
      auto seen = w->get().second;
      for (;;) {
        auto waiting = w->changed(seen);
        seen = co_await std::move(waiting);
        push(FocusChanged{});
      }
    };
    feeders.spawn(focusing(&watch, push));
    // The first poll is due at once, so an active viewer records its starting content without
    // waiting for a change.
    feeders.timer(clock.now(), std::chrono::milliseconds(250), Poll{});
  }
  Copies copies;
  bool ended = false;
  while (!ended) {
    auto receiving = rx.recv();
    auto e = co_await std::move(receiving);
    if (!e || std::holds_alternative<Closed>(*e) || exchange->is_closed()) break;
    bool focus_changed = false;
    if (auto* c = std::get_if<Change>(&*e)) {
      ClipboardChange latest = std::move(c->change);
      // Changes already queued behind it: only the newest counts.
      while (auto more = rx.try_recv()) {
        if (auto* m = std::get_if<Change>(&*more)) {
          latest = std::move(m->change);
        } else if (std::holds_alternative<Closed>(*more) || std::holds_alternative<ChangesEnded>(*more)) {
          ended = true;
          break;
        } else if (std::holds_alternative<FocusChanged>(*more)) {
          // Remembered, because a focus change forces a read even when the count is unchanged.
          // Polls drained here need no handling, as a pass follows anyway.
          focus_changed = true;
        }
      }
      copies.remote_change(std::move(latest));
      if (ended) break;
    } else if (std::holds_alternative<ChangesEnded>(*e)) {
      break;
    } else if (std::holds_alternative<FocusChanged>(*e)) {
      focus_changed = true;
    } else if (!std::holds_alternative<Poll>(*e)) {
      // Ready or WaitOver from the first stage can still arrive here.
      continue;
    }
    // While inactive, a host change stays in copies.pending until a pass runs with focus.
    if (!active(watch)) continue;
    auto passing = sync_focused(copies, *local, watch, focus_changed, *exchange);
    auto pass = co_await std::move(passing);
    if (!pass) {
      if (exchange->is_closed()) break;
      const std::string text = full_text(pass.error());
      // Polling repeats a lasting failure several times a second, so each distinct text is logged
      // once until reported is cleared.
      if (copies.reported.insert(text).second) QS_WARN(kTarget, "clipboard sync: {}", protocol::escape_for_log(text));
    }
  }
  if (exchange->is_closed()) QS_INFO(kTarget, "clipboard sync stopped: session ended");
}

}  // namespace qs::viewer::clipboard
