// The input thread's side of the clipboard exchange: the two clipboard
// commands' payloads, the one-shot reply they carry, and the record of the
// host's own last pasteboard write (`HostClipboardWrite`), which lets the
// pasteboard watch report that write with the signature it was given instead
// of reading the content back. The async requests are in
// clipboard_requests.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/pasteboard.h"

namespace qs::host::input {

// A one-shot answer. Dropping it unanswered tells the waiting side (with
// none), so a command the thread discards is noticed at once.
template <class T>
class Reply {
 public:
  using Sink = std::function<void(std::optional<T>)>;
  Reply() = default;
  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  Reply(Reply&& o) noexcept : sink_(std::exchange(o.sink_, nullptr)) {}
  Reply& operator=(Reply&& o) noexcept {
    if (this != &o) {
      drop();
      sink_ = std::exchange(o.sink_, nullptr);
    }
    return *this;
  }
  ~Reply() { drop(); }
  void answer(T value) {
    if (auto s = std::exchange(sink_, nullptr)) s(std::move(value));
  }

 private:
  void drop() {
    if (auto s = std::exchange(sink_, nullptr)) s(std::nullopt);
  }
  Sink sink_;
};

// "text:" or "image:" and 64 lower-case hex digits of a SHA-256, with the
// size of the content it describes.
struct ClipboardSignature {
  std::string text;
  std::uint64_t size = 0;
  friend bool operator==(const ClipboardSignature&, const ClipboardSignature&) = default;
};

// "text:" + SHA-256 of the text's bytes, size = its length.
ClipboardSignature text_signature(std::string_view text);

// The host's own last pasteboard write; the input thread writes it while it
// holds the lock across the pasteboard write itself, so a reader never sees
// a change count the host caused without its signature.
struct HostClipboardWrite {
  struct Entry {
    std::int64_t change_count = 0;
    ClipboardSignature signature;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::mutex mu;
  std::optional<Entry> last;
};

// The process's record.
std::shared_ptr<HostClipboardWrite> host_clipboard_write();

using ClipboardImageAnswer = Result<std::optional<platform::RgbaImage>>;

}  // namespace qs::host::input
