// The viewer's end of one `exchange` data channel: requests with ids and
// 60 s reply waits, one-way notifications, the reader task (the channel's
// only reader), protocol-2 transfers in both directions with their progress
// rows, clipboard writes and reads, file batches to the host and pulls from
// it. One `Exchange` per connection; a closed exchange is never reopened.
//
//   auto [changes_tx, changes_rx] = unbounded_channel<ClipboardChange>();
//   auto exchange = Exchange::start(executor, data_channel_exchange(channel), changes_tx);
//   auto text = co_await exchange->read_clipboard();  // the host's clipboard
//   exchange->shutdown();
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/watch.h"
#include "base/crypto.h"
#include "base/process.h"
#include "platform/linux/downloads.h"
#include "protocol/json/write.h"
#include "viewer/exchange/channel.h"
#include "viewer/exchange/types.h"

namespace qs::viewer {

using protocol::JsonValue;

namespace exchange {
inline constexpr std::string_view kOldHostText = "Update the host to 0.1.8 or newer to transfer text and files.";
inline constexpr std::string_view kSessionEndedText = "Session ended";
inline constexpr std::string_view kTimedOutText = "Transfer timed out. Please reconnect and retry.";
inline constexpr std::string_view kFailedText = "Transfer failed";
inline constexpr std::string_view kCancelledText = "Transfer cancelled";
inline constexpr std::string_view kInvalidTransferReplyText = "Invalid transfer reply";
inline constexpr std::string_view kInvalidFileReplyText = "Invalid file transfer reply";
inline constexpr auto kReplyWait = std::chrono::seconds(60);
inline constexpr std::uint64_t kPaceBytesPerSecond = 524288;
// Inline clipboard text in a reply is at most the local clipboard's 4 MiB;
// a Base64 text longer than the bound's canonical length is refused before
// it is decoded.
inline constexpr std::size_t kMaxInlineText = 4194304;
inline constexpr std::size_t kMaxInlineTextBase64 = (kMaxInlineText + 2) / 3 * 4;
}  // namespace exchange

// What the exchange reaches outside the channel.
struct ExchangeServices {
  Clock* clock = &real_clock();
  // The user's home folder (received files go to Downloads/Quillstone in it).
  std::function<std::optional<std::string>()> home = platform::linux_impl::home_folder;
  // Marks a received file as downloaded; a failure is only logged.
  std::shared_ptr<platform::DownloadMarker> marker = platform::linux_impl::download_marker();
};

// A transfer being sent, shared by the sender and the reader.
struct Outgoing {
  std::mutex mu;
  std::optional<std::string> error;  // under mu
  std::atomic<std::uint64_t> acked{0};
  std::atomic<std::uint64_t> sent{0};
  std::optional<std::string> error_text() {
    std::lock_guard lock(mu);
    return error;
  }
  void set_error(std::string text) {
    std::lock_guard lock(mu);
    error = std::move(text);
  }
};

// Rides with a "send-start" request.
struct StartSend {
  std::string name;
  std::shared_ptr<Outgoing> outgoing;
  std::uint64_t size = 0;
};

using ReceivedResult = Result<Received>;

// Rides with a "pull" or "pull-clipboard" request.
struct Pull {
  std::optional<RemoteFile> expected;
  std::uint64_t generation = 0;
  std::shared_ptr<Sender<ReceivedResult>> result;
};

// The file a file pull writes: a hidden part file in the target folder,
// removed when dropped unless it was renamed onto its final name.
struct PartFile {
  std::string part_path;
  std::string folder;
  std::string name;
  UniqueFd file;
  PartFile() = default;
  PartFile(PartFile&&) noexcept = default;
  PartFile& operator=(PartFile&&) noexcept = default;
  ~PartFile();
};

// One transfer being received.
class Incoming {
 public:
  enum class Due { None, Ack };
  std::uint32_t transfer = 0;
  std::uint32_t frame = 0;
  std::shared_ptr<Sender<ReceivedResult>> result;
  std::string kind;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  std::uint64_t acked = 0;
  Instant active{};
  crypto::Sha256 digest;
  std::vector<std::uint8_t> memory;      // text and image pulls
  std::optional<PartFile> part;          // file pulls (the file may be absent)

  // Accepts one whole binary message; an acknowledgement may be due at the
  // new `received` total. A refused frame changes no counter.
  Result<Due> receive(std::span<const std::uint8_t> message, Instant now);
  // Checks size and digest, and delivers the item: text, image, or the file
  // marked, flushed and renamed onto a free name.
  static Result<Received> finish(Incoming incoming, std::string_view sha256, const ExchangeServices& services);
};

// The limits the host announced, clamped to the defaults.
using Limits = exchange::Limits;

class TransferUpdates;

// An asynchronous lock with one permit, handed to waiters in arrival order.
class AsyncPermit {
 public:
  Task<void> acquire();
  void release();

 private:
  std::mutex mu_;
  bool held_ = false;
  std::deque<Sender<std::monostate>> waiting_;
};

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  // Starts the reader task on `executor`.
  static std::shared_ptr<Exchange> start(asio::any_io_executor executor, std::shared_ptr<ExchangeChannel> channel,
                                         UnboundedSender<ClipboardChange> changes, ExchangeServices services = {});
  ~Exchange();

  // Ends the exchange: waiting requests and transfers fail with "Session
  // ended"; a second call does nothing. Nothing is sent.
  void shutdown();
  // Completes once the exchange is shut down.
  Task<void> closed();
  bool is_closed() const { return closed_.load(); }
  bool is_ready() const { return ready_.load(); }
  std::uint64_t version() const { return version_.load(); }
  bool clipboard_events() const { return clipboard_events_.load(); }
  Limits limits() const;
  // Waits for the capabilities message (a stored wake-up counts).
  Task<void> ready_notified();

  // One request and its reply's `result`, or the failure text.
  Task<Result<JsonValue>> request_with(JsonValue request, std::optional<StartSend> send = std::nullopt,
                                       std::optional<Pull> pull = std::nullopt);
  Task<void> notify(JsonValue value);
  Task<void> cancel_with(std::uint32_t id, std::string message);
  void cancel_all();
  void fail_receive(std::uint32_t id, std::string_view message);
  // Protocol 1's pacing: 524,288 bytes per second.
  Task<void> pace(Instant start, std::uint64_t bytes);
  bool large_clipboard(const Error& error) const;
  // True when enabled and `signature` is the content last sent or received.
  bool known_content(bool enabled, std::string_view signature);

  // The one-permit operation lock, held across a whole clipboard write or
  // read or file batch.
  class Guard {
   public:
    explicit Guard(std::shared_ptr<Exchange> owner) : owner_(std::move(owner)) {}
    Guard(Guard&& o) noexcept : owner_(std::move(o.owner_)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    std::shared_ptr<Exchange> owner_;
  };
  Task<Guard> lock();

  // Progress rows and snapshots.
  Result<void> register_send(const JsonValue& result, StartSend start);
  void start_progress(std::uint32_t id, std::string name, std::uint64_t size, std::string_view direction);
  void update(std::uint32_t id, std::optional<std::uint64_t> bytes, std::string_view state,
              std::optional<std::string> error = std::nullopt);
  void changed();
  TransferSnapshot snapshot();
  TransferUpdates subscribe();

  // Clipboard contents to the host.
  Task<Result<void>> write_with(Content content, bool paste);
  Task<Result<void>> write_locked(const Content& content, bool paste);
  Task<Result<void>> paste(Content content);

  // Sending files and items.
  Task<Result<std::vector<std::string>>> upload_batch(std::vector<std::string> paths,
                                                      std::shared_ptr<std::atomic<bool>> stop, bool paste);
  Task<Result<std::string>> send_v2(std::string kind, std::string name, std::uint64_t size, std::string batch,
                                    bool paste, ByteSource& source, const std::atomic<bool>& stop);
  Task<Result<void>> end_batch(std::string batch, bool succeeded);

  // Receiving.
  Task<Result<Received>> pull(std::optional<std::pair<std::uint64_t, RemoteFile>> file);
  Result<void> register_pull(const JsonValue& result, Pull pull);
  Task<Result<std::vector<std::string>>> receive_files(std::vector<std::uint64_t> indices, std::uint64_t revision,
                                                       std::shared_ptr<std::atomic<bool>> cancel);

  // Reading the host clipboard. `read_locked` needs the operation lock held.
  Task<Result<std::optional<Content>>> read_changed(ClipboardChange change);
  Task<Result<std::optional<Content>>> read_locked(bool changed);
  // The session's explicit read: the lock, then `read_locked(false)` (no
  // content is then never the outcome).
  Task<Result<Content>> read_clipboard();
  // Asks the host to copy its active app's selection, under the operation
  // lock; the reply's value is not looked at, its failure is the outcome.
  Task<Result<void>> copy_selection();

  const ExchangeServices& services() const { return services_; }
  Clock& clock() const { return *services_.clock; }

 private:
  struct Waiter {
    std::optional<StartSend> send;
    std::optional<Pull> pull;
    Sender<Result<JsonValue>> reply;
    std::shared_ptr<std::atomic<bool>> timed_out;
  };
  struct ReaderState;

  Exchange(std::shared_ptr<ExchangeChannel> channel, UnboundedSender<ClipboardChange> changes,
           ExchangeServices services);
  Task<void> reader(std::shared_ptr<ReaderState> state);
  Task<void> on_text(std::string_view text);
  Task<void> on_binary(std::vector<std::uint8_t> message);
  Task<void> on_tick();
  void send_cancel_detached(std::uint64_t transfer);
  Task<void> send_notice(std::string text);
  Result<std::vector<std::string>> preflight(const std::vector<std::string>& paths, std::vector<BatchEntry>& entries);
  Task<Result<std::vector<std::string>>> upload_batch_v1(std::vector<std::string> paths,
                                                         std::vector<BatchEntry> entries,
                                                         std::shared_ptr<std::atomic<bool>> stop);
  Task<Result<std::string>> upload(std::uint32_t id, std::string name, const std::vector<std::uint8_t>& bytes,
                                   const std::atomic<bool>& stop, std::shared_ptr<Outgoing> outgoing);
  Task<Result<std::optional<Content>>> read_inline(bool changed);

  friend class TransferUpdates;

  std::shared_ptr<ExchangeChannel> channel_;
  ExchangeServices services_;
  UnboundedSender<ClipboardChange> changes_;
  asio::any_io_executor executor_;
  std::shared_ptr<ReaderState> reader_;
  Watch<bool> closed_signal_{false};
  std::atomic<std::uint64_t> next_id_{0};
  std::mutex waiters_mu_;
  std::map<std::uint64_t, Waiter> waiters_;
  std::atomic<std::uint64_t> version_{1};
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex limits_mu_;
  Limits limits_;
  std::mutex outgoing_mu_;
  std::map<std::uint32_t, std::shared_ptr<Outgoing>> outgoing_;
  std::mutex incoming_mu_;
  std::map<std::uint32_t, std::shared_ptr<Incoming>> incoming_;
  std::mutex transfers_mu_;
  std::vector<TransferProgress> transfers_;
  std::mutex subscriber_mu_;
  std::optional<UnboundedSender<std::optional<TransferSnapshot>>> subscriber_;
  std::mutex remote_files_mu_;
  std::uint64_t remote_revision_ = 0;
  std::vector<RemoteFile> remote_files_;
  std::mutex digests_mu_;
  ClipboardDigests digests_;
  Wakeup ready_notify_;
  AsyncPermit permit_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> clipboard_events_{false};

 public:
  // Tests and the session read these.
  std::pair<std::uint64_t, std::vector<RemoteFile>> remote_files();
  ClipboardDigests digests();
};

// The window's subscription: pushed snapshots, and one every 200 ms (a
// tick that comes while one is still unread is skipped). One queue carries
// both, so whichever comes first is taken.
class TransferUpdates {
 public:
  TransferUpdates(std::shared_ptr<Exchange> exchange, Receiver<std::optional<TransferSnapshot>> rx,
                  UnboundedSender<std::optional<TransferSnapshot>> ticks);
  TransferUpdates(TransferUpdates&&) noexcept = default;
  ~TransferUpdates();
  Task<TransferSnapshot> next();

 private:
  struct Ticker;
  std::shared_ptr<Exchange> exchange_;
  Receiver<std::optional<TransferSnapshot>> rx_;
  std::shared_ptr<Ticker> ticker_;
};

}  // namespace qs::viewer
