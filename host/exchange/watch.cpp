/*
 * Polls the pasteboard's change count from a coroutine and leaves the slow read to a blocking job.
 * `read_change` hands its result to `tick_task`, which uses it only if the count is still the same
 * afterwards. The file list is shared through `copied` under its mutex and is replaced before the
 * event goes out, so a viewer answering the event finds the new list.
 */
#include "host/exchange/watch.h"

#include "host/exchange/pasteboard_jobs.h"

namespace qs::host::exchange {

namespace {

Task<ClipboardChange> read_change(const ExchangeServices& services, std::int64_t count) {
  platform::Pasteboard* pasteboard = services.pasteboard.get();
  input::HostClipboardWrite* record = services.clipboard_record.get();
  auto job = [pasteboard, record, count] { return read_pasteboard_job(pasteboard, *record, count); };
  auto task = run_blocking(std::move(job));
  // system_error derives from std::exception, so its handler must come first; otherwise a
  // cancellation would pass for an empty pasteboard.
  try {
    co_return co_await std::move(task);
  } catch (const boost::system::system_error&) {
    throw;  // cancelled: the watch is being stopped
  } catch (const std::exception&) {
    co_return clipboard_change_event(std::vector<PasteboardFile>{}, std::nullopt);
  }
}

}  // namespace

Task<void> tick_task(std::shared_ptr<ExchangeChannel> channel, std::int64_t change_count,
                     std::shared_ptr<CopiedFiles> copied, ExchangeServices services,
                     std::shared_ptr<std::atomic<bool>> stop) {
  Clock& clock = *services.clock;
  platform::Pasteboard* pasteboard = services.pasteboard.get();
  std::int64_t last = change_count;
  bool forced = true;
  Instant next_tick = clock.now();
  try {
    while (!stop->load()) {
      if (clock.now() < next_tick) co_await sleep_until(clock, next_tick);
      // Steps from the planned instant, not from now, so delays do not add up; overdue ticks run
      // without sleeping.
      next_tick += services.watch_period;
      if (stop->load()) co_return;
      const std::int64_t count = platform::pasteboard_change_count(pasteboard);
      if (count == last && !forced) continue;
      auto reading = read_change(services, count);
      ClipboardChange change = co_await std::move(reading);
      if (stop->load()) co_return;
      if (platform::pasteboard_change_count(pasteboard) != count) continue;
      last = count;
      forced = false;
      {
        // The lock ends with this block because the send below may suspend the coroutine.
        std::lock_guard lock(copied->mu);
        copied->files = std::move(change.files);
      }
      auto sending = channel->send(datachannel::Message::text(change.event));
      auto sent = co_await std::move(sending);
      if (!sent) co_return;
    }
  } catch (const boost::system::system_error&) {
    // Stopped while waiting.
  }
}

}  // namespace qs::host::exchange
