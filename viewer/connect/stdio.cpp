#include "viewer/connect/stdio.h"


#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "viewer/app/panic.h"

namespace qs::viewer::signal {

using protocol::SignalMessage;

namespace {

// Reads the input descriptor to its end (or a read error) and hands each
// message on; stops early once the session no longer receives.
void read_stdin(int fd, bool close_when_done, UnboundedSender<SignalMessage> incoming) {
  LineReader lines;
  bool receiving = true;
  auto deliver = [&](std::string_view line) {
    if (!receiving) return;
    auto message = SignalMessage::from_json_text(line);
    if (message && !incoming.send(std::move(*message))) receiving = false;
  };
  char buf[65536];
  while (receiving) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lines.end(deliver);
      break;
    }
    lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), deliver);
  }
  if (close_when_done) ::close(fd);
  incoming.reset();
}

// Writes one line per message, each whole before the next is taken. A
// failed write (a closed pipe: SIGPIPE is ignored) ends the writer only.
Task<void> write_stdout(int fd, bool close_when_done, Receiver<SignalMessage> outgoing) {
  while (auto message = co_await outgoing.recv()) {
    std::string line = "SIGNAL ";
    message->serialize(line);
    line.push_back('\n');
    auto write = [fd, &line] { return write_all(fd, line); };
    auto written = co_await run_blocking(std::move(write));
    if (!written) {
      QS_WARN(kLogTarget, "standard output closed, signalling messages are no longer written: {}",
              written.error().to_string());
      break;
    }
  }
  outgoing = {};
  if (close_when_done) ::close(fd);
}

}  // namespace

Result<Signaling> stdio(asio::any_io_executor executor, StdioStreams streams) {
  ignore_sigpipe();
  auto [out_tx, out_rx] = unbounded_channel<SignalMessage>();
  auto [in_tx, in_rx] = unbounded_channel<SignalMessage>();
  try {
    // Its root reports what escapes the reader as a panic.
    logging::spawn_thread("signal stdin", [fd = streams.in, close = streams.close_when_done,
                                           incoming = std::move(in_tx)]() mutable {
      read_stdin(fd, close, std::move(incoming));
    }).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  asio::co_spawn(executor, write_stdout(streams.out, streams.close_when_done, std::move(out_rx)), logging::task_end());
  Signaling s;
  s.outgoing = std::move(out_tx);
  s.incoming = std::move(in_rx);
  return s;
}

}  // namespace qs::viewer::signal
