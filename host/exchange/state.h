// What one `exchange` channel keeps: the services the exchange reaches (the
// channel, clock, pasteboard, folders), the protocol-1 state, the
// protocol-2 `TransferState` with its incoming item, batch, pulls and
// transfer ids, and the copied-files list that the pasteboard watch
// publishes and `pull` chooses from.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/process.h"
#include "host/exchange/clipboard_image.h"
#include "host/exchange/received_files.h"
#include "host/input/clipboard.h"
#include "host/input/thread.h"
#include "transport/datachannel/connection.h"

namespace qs::host::exchange {

// The channel as the exchange uses it: its events and whole-message sends.
// Sends may come from several tasks at once.
class ExchangeChannel {
 public:
  virtual ~ExchangeChannel() = default;
  // The next event; none once the channel is gone for good.
  virtual Task<std::optional<datachannel::ChannelEvent>> next_event() = 0;
  // Resolves once the channel has taken the message.
  virtual Task<Result<void>> send(datachannel::Message message) = 0;
};

// The WebRTC stack's data channel as an exchange channel.
std::shared_ptr<ExchangeChannel> exchange_channel(std::shared_ptr<datachannel::DataChannel> channel);

// The session's shared values: the pace every pull sender reads before each
// pause (bytes per second ÷ 50), and three more the exchange only keeps
// alive while its tasks run.
struct SessionValues {
  std::shared_ptr<std::atomic<std::uint32_t>> pace = std::make_shared<std::atomic<std::uint32_t>>(62500);
  std::shared_ptr<void> kept[3];
};

// What the exchange reaches outside the channel.
struct ExchangeServices {
  Clock* clock = &real_clock();
  // The general pasteboard for the change count and the blocking pasteboard
  // jobs; none when the platform gives none.
  std::shared_ptr<platform::Pasteboard> pasteboard;
  std::shared_ptr<input::HostClipboardWrite> clipboard_record = input::host_clipboard_write();
  // The user's Downloads folder (received files go to "Quillstone" in it).
  std::optional<std::string> downloads = user_downloads_folder();
  // Where the private folder of received clipboard items is made.
  std::string temp_root = system_temp_folder();
  // How often the pasteboard watch looks at the change count.
  Duration watch_period = std::chrono::milliseconds(250);
};

// One file of the host pasteboard, as offered to the viewer.
struct PasteboardFile {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  bool dir = false;
  friend bool operator==(const PasteboardFile&, const PasteboardFile&) = default;
};

struct CopiedFiles {
  std::mutex mu;
  std::vector<PasteboardFile> files;
};

// What a pull sends: an open file read from its start, or bytes in memory.
using PullSource = std::variant<UniqueFd, std::vector<std::uint8_t>>;

struct PendingPull {
  PullSource source;
  std::uint64_t size = 0;
  std::uint32_t transfer = 0;
};

inline constexpr std::uint64_t kFinishedOffset = ~std::uint64_t{0};

// A pull whose sender runs. Removing it stops the sender.
struct OutgoingTransfer {
  std::shared_ptr<std::atomic<std::uint64_t>> acknowledged;
  std::shared_ptr<std::atomic<std::uint64_t>> sent;
  std::shared_ptr<std::atomic<bool>> stop;
  std::function<void()> cancel;  // ends the sender's current wait
  OutgoingTransfer() = default;
  OutgoingTransfer(OutgoingTransfer&& o) noexcept;
  OutgoingTransfer& operator=(OutgoingTransfer&& o) noexcept;
  ~OutgoingTransfer() { halt(); }
  // Stops the sender (once).
  void halt();
};

struct FileBatch {
  std::string id;
  std::vector<std::string> paste_paths;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

struct IncomingTransfer {
  std::string kind;  // "file", "text" or "image"
  IncomingFile file;
  std::uint64_t acknowledged = 0;
  std::uint32_t transfer = 0;
  std::uint32_t next_frame = 0;
  bool paste = false;
};

struct TransferState {
  std::optional<IncomingTransfer> incoming;
  std::optional<FileBatch> batch;
  std::optional<std::uint32_t> pending_ack;
  std::map<std::uint32_t, OutgoingTransfer> outgoing;
  std::shared_ptr<CopiedFiles> copied = std::make_shared<CopiedFiles>();
  std::optional<PendingPull> pending_pull;
  std::uint32_t last_transfer = 0;
  SessionValues session;
};

// Protocol 1's state.
struct V1State {
  std::optional<IncomingFile> file;
  std::optional<ImageUpload> upload;
  std::optional<std::vector<std::uint8_t>> snapshot;
};

// Everything a request handler reaches.
struct Context {
  input::InputHandle input;
  ExchangeServices services;
};

}  // namespace qs::host::exchange
