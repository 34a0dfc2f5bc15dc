// The page's actions that reach the exchange, the file manager and the
// program itself; the shell's `action` hands them here (the home window's
// own actions are shell_home.cpp's).
#include <fmt/format.h>

#include "base/async.h"
#include "base/escaped.h"
#include "base/log.h"
#include "viewer/exchange/exchange.h"
#include "viewer/shell/setting_read.h"
#include "viewer/shell/shell.h"

namespace qs::viewer::shell {

namespace {

using detail::kTarget;

// The exchange comes in by value, so the coroutine keeps it alive after transfer_action has
// returned. An id cancels that one transfer and waits for it; no id cancels them all.
Task<void> cancel_transfers(std::shared_ptr<Exchange> exchange, std::optional<std::uint32_t> id) {
  if (id) {
    auto cancelling = exchange->cancel_with(*id, std::string(exchange::kCancelledText));
    co_await std::move(cancelling);
  } else {
    exchange->cancel_all();
  }
}

}  // namespace

// The result says whether the action belongs to this group, not whether it succeeded: a cancel
// without a session still gives true.
bool Shell::transfer_action(const bridge::Action& a, Window& window) {
  namespace act = bridge::action;
  if (const auto* p = std::get_if<act::PasteText>(&a)) {
    paste_text(p->text);
  } else if (std::holds_alternative<act::ReceiveClipboard>(a)) {
    receive_clipboard();
  } else if (const auto* c = std::get_if<act::CopyHere>(&a)) {
    // A payload that yields no content is dropped, and the action still counts as handled.
    if (auto content = bridge::ClipboardPayload::content(c->payload)) copy_here(std::move(*content));
  } else if (std::holds_alternative<act::ChooseFiles>(a)) {
    send_files(window.choose_files(), false);
  } else if (const auto* r = std::get_if<act::ReceiveFile>(&a)) {
    receive_files(true, r->index);
  } else if (std::holds_alternative<act::ReceiveAll>(a)) {
    receive_files(false, 0);
  } else if (const auto* c = std::get_if<act::CancelTransfer>(&a)) {
    // Without a session nothing is touched, the stop flag included.
    auto exchange = session_exchange();
    if (!exchange) return true;
    // Only a cancel without an id raises the stop flag, the same one that disconnect and a
    // session's end raise.
    if (!c->id) transfer_stop_->store(true);
    spawn(cancel_transfers(std::move(exchange), c->id));
  } else if (std::holds_alternative<act::ShowReceivedFile>(a)) {
    std::optional<std::string> path = received_path();
    if (!path) return true;
    auto reveal = config_.ports.reveal ? config_.ports.reveal : reveal_in_file_manager;
    // The task owns its copies of the callable and the path, so it needs neither this frame nor
    // the shell. A failure is only logged.
    config_.offload([reveal = std::move(reveal), path = std::move(*path)] {
      if (auto shown = reveal(path); !shown)
        QS_WARN(kTarget, "Could not show the received file: {}", shown.error().to_string());
    });
  } else if (std::holds_alternative<act::BackToComputers>(a)) {
    // The session ends first. If the computers window then fails to open, this one stays up,
    // disconnected.
    disconnect(window);
    auto started = config_.ports.open_computers ? config_.ports.open_computers() : start_program_alone(std::nullopt);
    if (started) window.quit();
    else log("error", fmt::format("Could not open computers: {}", started.error().to_string()));
  } else {
    return false;
  }
  return true;
}

}  // namespace qs::viewer::shell
