// The shell's side of clipboard and file exchange with the host: when a
// copy, paste, send, receive or drop may start, which exchange operation it
// runs, what the user is told afterwards, and the page's transfer state.
// `busy` serialises the actions; the exchange's own lock serialises its
// operations.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "base/async.h"
#include "base/encoding.h"
#include "base/escaped.h"
#include "base/log.h"
#include "protocol/json/write.h"
#include "viewer/exchange/exchange.h"
#include "viewer/shell/held_input.h"
#include "viewer/shell/setting_read.h"
#include "viewer/shell/shell.h"

namespace qs::viewer::shell {

namespace {

using namespace std::chrono_literals;
using detail::kTarget;

constexpr std::string_view kBusyText = "Wait for the current transfer to finish.";
constexpr std::string_view kTextPastedText = "Text pasted on the remote computer.";
constexpr std::string_view kImagePastedText = "Image pasted into the active remote app. The app must support image paste.";
constexpr std::string_view kUnsupportedText = "This clipboard format is not supported. Copy text, an image or files.";
constexpr std::string_view kFoldersText = "Folders are skipped. Copy the files inside instead.";
constexpr std::string_view kUnreadableClipboardText = "Could not read the clipboard.";
constexpr std::string_view kImageFileLimitText = "Clipboard images are limited to 64 MB (PNG, JPEG, WebP or GIF).";
constexpr std::string_view kConvertedTooLargeText = "Converted clipboard image exceeds 64 MB.";
constexpr std::string_view kConversionFailedText = "Image conversion failed";
// 64 × 1024 × 1024 bytes. The limit applies twice: to the picture file before it is decoded and to
// the converted bytes afterwards, because a small compressed file can grow when it is converted. A
// value of exactly 67108864 passes and one byte more is refused.
constexpr std::uint64_t kMaxImageBytes = 67108864;
// The pause between the host's copy completing and its clipboard being read. Without it the read
// would follow the copy immediately.
constexpr Duration kCopySettle = 150ms;

// An exchange object can exist before it is ready and after it has closed, so a non-null pointer
// from session_exchange() does not by itself mean that a paste or drop can run.
bool usable(const Exchange& exchange) { return exchange.is_ready() && !exchange.is_closed(); }

std::string error_text(const Error& e) { return e.to_string(); }

// The pasteboard at the time of a paste: files, content, or nothing.
struct Pasteboard {
  // When this is not empty, content stays unset, because read_pasteboard returns before it reads
  // the content.
  std::vector<std::string> files;
  std::optional<Content> content;
};

// Files win over content: a non-empty file list is returned at once, and a failed `local` then
// goes unnoticed. An empty list, or no `files` port, falls through to the content. `local` arrives
// as a Result so that its error is raised only when the content is needed.
Result<Pasteboard> read_pasteboard(const std::shared_ptr<WindowFiles>& files,
                                   Result<std::shared_ptr<clipboard::Local>> local) {
  Pasteboard out;
  if (files) {
    const std::optional<std::string> list = files->clipboard_files();
    // No list at all is a read failure, unlike an empty array, which just means that no files were
    // copied.
    if (!list) return fail(std::string(kUnreadableClipboardText));
    protocol::JsonValue value;
    // The parser throws on malformed text. Catching it here turns that into an ordinary failed
    // Result, like the other errors of this function.
    try {
      value = protocol::JsonValue::parse(*list);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    if (!value.is_array()) return fail("The clipboard's file list is not an array.");
    for (const auto& item : value) {
      if (!item.is_string()) return fail("The clipboard's file list holds something other than a path.");
      out.files.push_back(item.get<std::string>());
    }
    if (!out.files.empty()) return out;
  }
  if (!local) return fail(std::move(local).error());
  auto read = (*local)->read();
  if (!read) return fail(std::move(read).error());
  out.content = std::move(*read);
  return out;
}

// The dropped picture file as PNG bytes within the clipboard's limits.
Result<std::vector<std::uint8_t>> convert_image(const std::shared_ptr<WindowFiles>& files, const std::string& path) {
  // The file is examined before anything decodes it, so an oversized file, a folder or a device is
  // refused without being read. errno is used straight after stat, before another call can
  // overwrite it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(fmt::format("Could not read {}: {}", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes)
    return fail(std::string(kImageFileLimitText));
  if (!files) return fail(std::string(kConversionFailedText));
  auto converted = files->image_file(path);
  if (const auto* refusal = std::get_if<WindowFiles::ImageRefusal>(&converted)) {
    switch (*refusal) {
      case WindowFiles::ImageRefusal::Pixels:
        return fail(std::string(clipboard::kTooManyPixelsText));
      case WindowFiles::ImageRefusal::TooLarge:
        return fail(std::string(kConvertedTooLargeText));
      case WindowFiles::ImageRefusal::Unreadable:
        // An unreadable picture has no text of its own. It leaves the switch and gets the general
        // conversion failure below.
        break;
    }
    return fail(std::string(kConversionFailedText));
  }
  auto& bytes = std::get<std::vector<std::uint8_t>>(converted);
  if (bytes.size() > kMaxImageBytes) return fail(std::string(kConvertedTooLargeText));
  // `bytes` is a reference into the variant, so a plain return would copy the whole image. The
  // explicit move hands over the buffer.
  return std::move(bytes);
}

// Looks at the name alone, not the content. The folder part is cut off first, so "/a.png/readme"
// has no extension and gives false, while "/tmp/shot.PNG" gives "png" and true. A name ending in a
// dot has an empty extension and gives false.
bool is_picture_name(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  // Lowers ASCII letters by hand, so the result does not depend on the process locale.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp";
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Releases what claim_transfer took. Both flags change in one transfer() call, so the page gets a
// single message and cannot see one flag cleared without the other. The status text is left as it
// was.
void end_action(Shell& shell) {
  shell.transfer([](bridge::Transfer& t) {
    t.busy = false;
    t.file_active = false;
  });
}

// ---- the actions' tasks ----

Task<void> copy_from_host(Shell& shell, std::shared_ptr<Exchange> exchange,
                          Result<std::shared_ptr<clipboard::Local>> local) {
  auto copying = exchange->copy_selection();
  auto copied = co_await std::move(copying);
  if (!copied) {
    shell.report_transfer(error_text(copied.error()), false);
    co_return;
  }
  auto settling = sleep_for(exchange->clock(), kCopySettle);
  co_await std::move(settling);
  auto reading = exchange->read_clipboard();
  auto content = co_await std::move(reading);
  if (!content) {
    shell.report_transfer(error_text(content.error()), false);
    co_return;
  }
  // The page gets the content before the local write is tried. If that write fails, the content is
  // still there for Copy here, which is what copy_result then suggests.
  shell.received_content(*content);
  // The references point into this coroutine's frame, which stays alive while it is suspended on
  // the write below. The job must not be left running past that await.
  auto job = [&local, &content]() -> Result<void> {
    if (!local) return fail(local.error());
    return (*local)->write(*content);
  };
  std::optional<std::string> error;
  try {
    auto writing = run_blocking(job);
    auto written = co_await std::move(writing);
    if (!written) error = error_text(written.error());
  } catch (const std::exception& e) {
    error = e.what();
  }
  shell.copy_result(std::move(error), true);
}

Task<void> receive_host_clipboard(Shell& shell, std::shared_ptr<Exchange> exchange) {
  auto reading = exchange->read_clipboard();
  auto content = co_await std::move(reading);
  if (!content) {
    end_action(shell);
    shell.report_transfer(error_text(content.error()), false);
    co_return;
  }
  shell.received_content(*content);
  // The action ends before the report, so the message that carries the final text already shows
  // busy as false.
  end_action(shell);
  shell.report_transfer("Remote clipboard received. Choose Copy here to use it on this device.", false);
}

Task<void> paste_on_host(Shell& shell, std::shared_ptr<Exchange> exchange, Content content) {
  // Read now because the next line moves the content away, and the success text depends on its
  // kind.
  const bool image = content.kind == Content::Kind::Image;
  auto pasting = exchange->paste(std::move(content));
  auto pasted = co_await std::move(pasting);
  end_action(shell);
  // The error string is a temporary that the conditional turns into a view. It lives until this
  // call returns, and report_transfer makes its own copy of the text.
  shell.report_transfer(pasted ? (image ? kImagePastedText : kTextPastedText) : error_text(pasted.error()), false);
}

// The stop flag is handed to the exchange, so a cancel can reach the batch while it runs. `paste`
// is passed through unchanged: true for files from the clipboard, false for dropped ones.
Task<void> upload(Shell& shell, std::shared_ptr<Exchange> exchange, std::vector<std::string> paths, bool paste) {
  auto uploading = exchange->upload_batch(std::move(paths), shell.transfer_stop(), paste);
  auto saved = co_await std::move(uploading);
  shell.report_transfer(saved ? fmt::format("Saved to the remote Downloads/Quillstone folder: {}.", joined(*saved))
                              : error_text(saved.error()),
                        false);
  end_action(shell);
  // Must come after end_action. transfer_snapshot puts off newly offered files while busy is set,
  // and this call picks up an offer that arrived during the upload.
  shell.refresh_transfer();
}

// The indices refer to the file list of `revision`, so the two travel together. There are three
// outcomes: an error, an empty result that is reported as skipped folders, or saved paths that go
// to received_files.
Task<void> receive(Shell& shell, std::shared_ptr<Exchange> exchange, std::vector<std::uint64_t> indices,
                   std::uint64_t revision) {
  auto receiving = exchange->receive_files(std::move(indices), revision, shell.transfer_stop());
  auto saved = co_await std::move(receiving);
  if (!saved) shell.report_transfer(error_text(saved.error()), false);
  else if (saved->empty()) shell.report_transfer(kFoldersText, false);
  else shell.received_files(*saved);
  end_action(shell);
  shell.refresh_transfer();
}

Task<void> paste_picture_file(Shell& shell, std::shared_ptr<Exchange> exchange, std::shared_ptr<WindowFiles> files,
                              std::string path) {
  shell.report_transfer("Preparing clipboard image…", false);
  auto job = [&files, &path] { return convert_image(files, path); };
  // A Result needs a starting value. This failure is replaced by the conversion's result or by the
  // text of an exception.
  Result<std::vector<std::uint8_t>> bytes = fail(std::string(kConversionFailedText));
  try {
    auto converting = run_blocking(job);
    bytes = co_await std::move(converting);
  } catch (const std::exception& e) {
    bytes = fail(e.what());
  }
  Result<void> outcome;
  if (!bytes) outcome = fail(std::move(bytes).error());
  else if (shell.transfer_stop()->load()) outcome = fail(std::string(exchange::kCancelledText));
  else {
    auto pasting = exchange->paste(Content::image(std::move(*bytes)));
    outcome = co_await std::move(pasting);
  }
  shell.report_transfer(outcome ? kImagePastedText : error_text(outcome.error()), false);
  end_action(shell);
}

}  // namespace

// ---- the page's transfer state ----

std::string Shell::transfer_message_locked() {
  const bridge::Transfer& t = inner_.model.transfer;
  auto& pieces = inner_.clipboard_pieces;
  if (pieces.revision != t.clipboard_revision) {
    pieces.text = bridge::json_text_value(t.text);
    pieces.image = bridge::json_text_value(t.image);
    pieces.revision = t.clipboard_revision;
  }
  return bridge::transfer_json(t, pieces.text, pieces.image);
}

// Applies the change and builds the message under one lock, so the message matches the state it
// describes. Posting waits until the lock is released. `change` runs with state_mu_ held and must
// not call anything that takes it, such as transfer_busy or report_transfer.
void Shell::transfer(const std::function<void(bridge::Transfer&)>& change) {
  std::string text;
  {
    std::lock_guard lock(state_mu_);
    change(inner_.model.transfer);
    text = transfer_message_locked();
  }
  post_text(std::move(text));
}

void Shell::report_transfer(std::string_view message, bool reveal) {
  // Progress texts repeat too often for the log.
  if (!message.ends_with("%")) log("info", message);
  transfer([&](bridge::Transfer& t) {
    // Must be computed before status is overwritten. Repeating the same text keeps an earlier
    // reveal, while a different text with reveal false clears it.
    t.reveal = reveal || (t.reveal && t.status == message);
    t.status = std::string(message);
    // Counts reports, so the page can tell a repeated text from an unchanged state.
    ++t.report;
  });
}

// Sets one of text and image and clears the other, so the page does not hold both. Base64 turns 3
// bytes into 4 characters: an image of 67108864 bytes becomes 89478488 characters plus the prefix.
void Shell::received_content(const Content& content) {
  std::optional<std::string> text, image;
  if (content.kind == Content::Kind::Image) image = "data:image/png;base64," + base64_encode(content.bytes);
  else text = std::string(content.as_text());
  transfer([&](bridge::Transfer& t) {
    ++t.clipboard_revision;
    t.text = std::move(text);
    t.image = std::move(image);
  });
}

void Shell::received_files(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  {
    std::lock_guard lock(state_mu_);
    // Remembers the last path of the batch. It is stored before the report, so received_path()
    // already has it when the page hears of the files.
    inner_.received_path = paths.back();
  }
  report_transfer(fmt::format("Saved {} file{} to Downloads/Quillstone.", paths.size(), paths.size() == 1 ? "" : "s"),
                  true);
}

std::optional<std::string> Shell::received_path() const {
  std::lock_guard lock(state_mu_);
  return inner_.received_path;
}

// For a copy from the host, the error's own text is not shown. The user is pointed to Copy here
// instead, because received_content has already stored the content. A failed Copy here does show
// the reason.
void Shell::copy_result(std::optional<std::string> error, bool from_host) {
  if (!error)
    return report_transfer(from_host ? "Copied from the remote computer." : "Copied to this device.", false);
  if (from_host)
    return report_transfer("Remote clipboard received. Open Settings → Clipboard & Files and choose Copy here.",
                           false);
  report_transfer(fmt::format("Could not copy here: {}", *error), false);
}

// ---- reaching the session ----

std::shared_ptr<Exchange> Shell::session_exchange() const {
  if (!config_.connection || !config_.ports.runtime) return nullptr;
  auto session = config_.connection->controller();
  return session ? session->exchange() : nullptr;
}

// The tasks hold a plain reference to this Shell, so it must outlive them. Errors that the tasks
// handle are reported by the tasks themselves, and task_end() receives the completion.
bool Shell::spawn(Task<void> task) {
  if (!config_.ports.runtime) return false;
  asio::co_spawn(*config_.ports.runtime, std::move(task), escaped::task_end());
  return true;
}

// Opens the system clipboard on first use and keeps it in config_.ports for later calls. A failure
// is not kept, so the next call tries again. The lock matters because this runs both on the
// caller's thread and inside offloaded jobs.
Result<std::shared_ptr<clipboard::Local>> Shell::local_clipboard() {
  std::lock_guard lock(clipboard_mu_);
  if (config_.ports.clipboard) return config_.ports.clipboard;
  auto opened = clipboard::system_clipboard();
  if (!opened) return fail(std::move(opened).error());
  config_.ports.clipboard = *opened;
  return *opened;
}

// ---- the actions ----

bool Shell::transfer_busy() const {
  std::lock_guard lock(state_mu_);
  return inner_.model.transfer.busy;
}

// Returns false and changes nothing when an action is already running. After true, the caller must
// start a task that reaches end_action, or busy stays set and later claims fail.
bool Shell::claim_transfer(bool file_active) {
  // Checked and set in one step, so that two actions cannot both start.
  std::string message;
  {
    std::lock_guard lock(state_mu_);
    bridge::Transfer& t = inner_.model.transfer;
    if (t.busy) return false;
    t.busy = true;
    // Clears a cancel left over from an earlier action. It comes after the busy check, so a
    // refused claim cannot erase the cancel of the running one.
    transfer_stop_->store(false);
    t.file_active = file_active;
    message = transfer_message_locked();
  }
  post_text(std::move(message));
  return true;
}

void Shell::copy_clipboard() {
  if (!config_.capabilities.clipboard) return;
  auto exchange = session_exchange();
  if (!exchange) return;
  spawn(copy_from_host(*this, std::move(exchange), local_clipboard()));
}

void Shell::copy_here(Content content) {
  config_.offload([this, content = std::move(content)] {
    std::optional<std::string> error;
    auto local = local_clipboard();
    if (!local) error = error_text(local.error());
    else if (auto written = (*local)->write(content); !written) error = error_text(written.error());
    copy_result(std::move(error), false);
  });
}

void Shell::receive_clipboard() {
  auto exchange = session_exchange();
  if (!exchange) return;
  transfer([](bridge::Transfer& t) { t.busy = true; });
  spawn(receive_host_clipboard(*this, std::move(exchange)));
}

void Shell::paste_text(std::string text) {
  auto exchange = session_exchange();
  if (!exchange) return;
  transfer([](bridge::Transfer& t) { t.busy = true; });
  spawn(paste_on_host(*this, std::move(exchange), Content::text(text)));
}

void Shell::paste_clipboard() {
  if (!config_.capabilities.clipboard) return;
  auto exchange = session_exchange();
  if (!exchange) return;
  spawn(paste_clipboard_task(std::move(exchange)));
}

Task<void> Shell::paste_clipboard_task(std::shared_ptr<Exchange> exchange) {
  std::shared_ptr<WindowFiles> files = config_.ports.files;
  // local_clipboard() is called inside the job, so opening the clipboard happens on the blocking
  // side together with the reading.
  auto job = [this, &files] { return read_pasteboard(files, local_clipboard()); };
  Result<Pasteboard> board = fail(std::string(kUnreadableClipboardText));
  try {
    auto reading = run_blocking(job);
    board = co_await std::move(reading);
  } catch (const std::exception& e) {
    report_transfer(fmt::format("Could not read the clipboard: {}", e.what()), false);
    co_return;
  }
  if (!board) {
    report_transfer(error_text(board.error()), false);
    co_return;
  }
  if (!usable(*exchange)) {
    report_transfer(exchange::kOldHostText, false);
    co_return;
  }
  if (!board->files.empty()) {
    // The check exists for the message: send_files makes its own claim and returns silently if
    // that fails. Claiming here as well would make that second claim fail and nothing would be
    // sent.
    if (transfer_busy()) report_transfer(kBusyText, false);
    else send_files(std::move(board->files), true);
    co_return;
  }
  if (!board->content) {
    report_transfer(kUnsupportedText, false);
    co_return;
  }
  if (!claim_transfer(board->content->kind == Content::Kind::Image)) {
    report_transfer(kBusyText, false);
    co_return;
  }
  auto pasting = paste_on_host(*this, exchange, std::move(*board->content));
  co_await std::move(pasting);
  // paste_on_host has ended the action by now, so an offer that was put off during the paste can
  // be handled.
  refresh_transfer();
}

// The checks that can return early come before the claim, since nothing would clear busy after
// them.
void Shell::send_files(std::vector<std::string> paths, bool paste) {
  if (paths.empty() || !config_.capabilities.files) return;
  auto exchange = session_exchange();
  if (!exchange) return;
  if (!claim_transfer(true)) return;
  spawn(upload(*this, std::move(exchange), std::move(paths), paste));
}

void Shell::receive_files(bool single, std::uint64_t index) {
  if (!config_.capabilities.files) return;
  auto exchange = session_exchange();
  if (!exchange) return;
  // One snapshot supplies both the indices and the revision, so they describe the same list even
  // if the host changes its offer meanwhile.
  const TransferSnapshot snapshot = exchange->snapshot();
  std::vector<std::uint64_t> indices;
  if (single) {
    indices.push_back(index);
  } else {
    // Keeps positions in the full list, not a count of files. For folder, file, folder, file the
    // indices are 1 and 3. With only folders the list stays empty and nothing starts.
    for (std::size_t i = 0; i < snapshot.files.size(); ++i)
      if (!snapshot.files[i].dir) indices.push_back(i);
  }
  if (indices.empty()) return;
  if (!claim_transfer(true)) return;
  spawn(receive(*this, std::move(exchange), std::move(indices), snapshot.revision));
}

bool Shell::accepts_files() const {
  if (config_.home || !config_.capabilities.drop_files) return false;
  {
    std::lock_guard lock(state_mu_);
    if (inner_.model.state != bridge::State::Connected) return false;
  }
  return session_exchange() != nullptr;
}

// A single picture such as "shot.png" is pasted as an image. With `option`, or with two or more
// paths, the drop is sent as files. The usable and busy checks come first, so the user gets a
// reason before either route starts.
void Shell::drop_files_with(std::vector<std::string> paths, bool option) {
  if (paths.empty() || !accepts_files()) return;
  auto exchange = session_exchange();
  if (!exchange) return;
  if (!usable(*exchange)) return report_transfer(exchange::kOldHostText, false);
  if (transfer_busy()) return report_transfer(kBusyText, false);
  if (paths.size() == 1 && !option && is_picture_name(paths.front())) {
    if (!config_.capabilities.clipboard) return;
    return image_drop(std::move(paths.front()));
  }
  send_files(std::move(paths), false);
}

void Shell::image_drop(std::string path) {
  auto exchange = session_exchange();
  if (!exchange) return;
  if (!claim_transfer(true)) return;
  // The files port may be null here. convert_image then reports a failed conversion, and the task
  // still ends the action.
  spawn(paste_picture_file(*this, std::move(exchange), config_.ports.files, std::move(path)));
}

// ---- snapshots ----

void Shell::refresh_transfer() {
  auto exchange = session_exchange();
  if (!exchange) return;
  transfer_snapshot(exchange->snapshot());
}

// Works in two steps: copy the snapshot into the page's state, then decide whether its files are a
// new offer. Callers must not hold state_mu_.
void Shell::transfer_snapshot(const TransferSnapshot& snapshot) {
  std::optional<std::string> message;
  {
    std::lock_guard lock(state_mu_);
    bridge::Transfer& t = inner_.model.transfer;
    const bool active = std::any_of(snapshot.transfers.begin(), snapshot.transfers.end(),
                                    [](const TransferProgress& r) { return r.state == "active"; });
    // While a transfer is active, a message goes out for each snapshot, changed or not. Otherwise
    // one goes out only when a compared field differs.
    if (active || t.available != snapshot.available || t.sync_supported != snapshot.sync_supported ||
        t.transfers != snapshot.transfers || t.remote_files != snapshot.files) {
      t.available = snapshot.available;
      t.sync_supported = snapshot.sync_supported;
      t.transfers = snapshot.transfers;
      t.remote_files = snapshot.files;
      message = transfer_message_locked();
    }
  }
  if (message) post_text(std::move(*message));

  // The host's offered files: told once per revision, or received at once.
  const bool session = session_exchange() != nullptr;
  {
    std::lock_guard lock(state_mu_);
    if (!snapshot.available) {
      // Forgets the last offer, so the same non-zero revision is announced again once the exchange
      // is available.
      inner_.offered_revision = 0;
      return;
    }
    // Returning while busy leaves offered_revision unchanged, so the offer stays pending until a
    // later snapshot. Recording it under the same lock lets one of two concurrent calls act on a
    // revision, and stops the refresh after an automatic receive from starting it again.
    if (snapshot.revision == inner_.offered_revision || inner_.model.transfer.busy || !session) return;
    inner_.offered_revision = snapshot.revision;
  }
  if (snapshot.files.empty() || !config_.capabilities.files) return;
  if (std::all_of(snapshot.files.begin(), snapshot.files.end(), [](const RemoteFile& f) { return f.dir; }))
    return report_transfer(kFoldersText, false);
  if (detail::text_is(viewer(), "receiveFiles", "auto")) return receive_files(false, 0);
  report_transfer(remote_files_notice(snapshot.files.size()), false);
}

}  // namespace qs::viewer::shell
