/*
 * Turns a clipboard command for the input thread into an awaitable request with a time limit. The
 * text and image functions fill in their command and share one coroutine, which attaches a reply,
 * queues the command and takes the first message from a queue fed by both the reply and a timer.
 */
#include "host/input/clipboard_requests.h"

#include <variant>

#include "base/channel.h"

namespace qs::host::input {

namespace {

struct TimedOut {};
template <class T>
using Outcome = std::variant<std::optional<T>, TimedOut>;  // none: dropped unanswered

struct Texts {
  const char* unavailable;
  const char* timed_out;
};

// Queues the command built around the reply and waits for the answer, the
// reply's drop, or the time-out, whichever comes first, on one queue.
template <class T, class Command>
Task<Result<T>> request(InputHandle handle, Command command, Duration limit, Texts texts, Clock& clock) {
  auto [tx, rx] = unbounded_channel<Outcome<T>>();
  command.reply = Reply<T>([tx](std::optional<T> v) mutable { tx.send(Outcome<T>(std::move(v))); });
  // A command that cannot be queued fails here, before a timer exists.
  if (handle.commands.try_send(InputCommand(std::move(command))) != SendResult::Sent)
    co_return fail("Input service unavailable");
  // Reply and timer each hold their own sender; whichever comes second is never read.
  const auto timer = clock.schedule(clock.now() + limit, [tx]() mutable { tx.send(Outcome<T>(TimedOut{})); });
  auto got = co_await rx.recv();
  clock.cancel(timer);
  if (!got || std::holds_alternative<TimedOut>(*got)) co_return fail(texts.timed_out);
  // An empty optional means the reply was dropped unanswered, which is reported differently from a
  // time-out.
  auto& answer = std::get<0>(*got);
  if (!answer) co_return fail(texts.unavailable);
  co_return std::move(*answer);
}

}  // namespace

Task<Result<std::string>> read_clipboard_text(InputHandle handle, std::optional<std::string> text, bool paste,
                                              bool copy, Clock& clock) {
  command::ClipboardText c;
  c.text = std::move(text);
  c.paste = paste;
  c.copy = copy;
  const Texts texts{"Clipboard unavailable", "Clipboard timed out"};
  // The answer is itself a Result: the outer error is the request's, the inner one the clipboard's
  // own, and both return as one.
  auto r = co_await request<Result<std::string>>(std::move(handle), std::move(c), kClipboardTextWait, texts, clock);
  if (!r) co_return fail(std::move(r).error());
  co_return std::move(*r);
}

Task<ClipboardImageAnswer> read_clipboard_image(InputHandle handle, std::optional<platform::RgbaImage> image,
                                                std::optional<ClipboardSignature> signature, bool paste,
                                                Clock& clock) {
  command::ClipboardImage c;
  c.image = std::move(image);
  c.signature = std::move(signature);
  c.paste = paste;
  const Texts texts{"Image clipboard unavailable", "Image clipboard timed out"};
  auto r = co_await request<ClipboardImageAnswer>(std::move(handle), std::move(c), kClipboardImageWait, texts, clock);
  if (!r) co_return fail(std::move(r).error());
  co_return std::move(*r);
}

}  // namespace qs::host::input
