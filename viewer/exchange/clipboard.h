// The viewer's own clipboard and its sync with the host's. `Local` is what
// sync and the window's copy and paste use; `System` is it over the
// platform pasteboard: text, or a picture as PNG, within the local limits
// (4 MiB of text, 8192 pixels a side and 16 megapixels, a 64 MiB PNG).
// `sync` keeps both clipboards in step while a session window has focus and
// sync is on; every event it waits for (a host change, a focus change, the
// 250 ms poll, the exchange's end) comes through one queue in arrival order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/async.h"
#include "base/channel.h"
#include "base/result.h"
#include "base/watch.h"
#include "platform/pasteboard.h"
#include "viewer/exchange/types.h"

namespace qs::viewer {
class Exchange;
}

namespace qs::viewer::clipboard {

inline constexpr std::uint64_t kMaxLocalText = 4194304;
inline constexpr std::uint64_t kMaxLocalPng = 67108864;
inline constexpr std::uint32_t kMaxLocalSide = 8192;
inline constexpr std::uint64_t kMaxLocalPixels = 16777216;
inline constexpr std::string_view kTooManyPixelsText = "Clipboard images are limited to 16 megapixels.";

class Local {
 public:
  virtual ~Local() = default;
  virtual std::optional<std::int64_t> change_count() = 0;
  // Text, a picture as PNG, or nothing (no content, copied files, or over
  // the limits).
  virtual Result<std::optional<Content>> read() = 0;
  virtual Result<void> write(const Content& content) = 0;
};

class System final : public Local {
 public:
  explicit System(std::shared_ptr<platform::Pasteboard> pasteboard) : pasteboard_(std::move(pasteboard)) {}
  std::optional<std::int64_t> change_count() override;
  Result<std::optional<Content>> read() override;
  // A picture is decoded as PNG only, its header read first: over 8192
  // pixels a side or 16 megapixels is refused before pixels are allocated.
  Result<void> write(const Content& content) override;

 private:
  std::shared_ptr<platform::Pasteboard> pasteboard_;
};

// The system clipboard (the X11 CLIPBOARD selection on Linux).
Result<std::shared_ptr<Local>> system_clipboard();
// The pasteboard under it, opened once per process.
Result<std::shared_ptr<platform::Pasteboard>> system_pasteboard();

// Automatic sync on (true at start; the window's settings write it).
extern std::atomic<bool> ENABLED;
// "A session window has focus": each publish wakes the sync tasks, even with
// an unchanged value.
Watch<bool>& focus();
bool active(const Watch<bool>& focus);

// The sync loop's memory.
struct Copies {
  std::optional<std::int64_t> local_count;
  std::optional<std::int64_t> write_base;
  std::optional<ClipboardChange> pending;
  std::optional<Content> unwritten;
  std::optional<std::string> local_signature;
  std::optional<std::string> remote_digest;
  std::set<std::string> reported;
  std::uint64_t remote_revision = 0;

  void remote_change(ClipboardChange change);
};

// One sync task per connection; ends with the exchange or the change queue.
// `clock` drives the 250 ms poll and the 20 s wait for the capabilities.
Task<void> sync(std::shared_ptr<Exchange> exchange, std::shared_ptr<Local> local, Receiver<ClipboardChange> changes,
                Watch<bool>* focus_watch = nullptr);

}  // namespace qs::viewer::clipboard
