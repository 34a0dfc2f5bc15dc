// Captured pictures and their hand-over: `CapturedFrame` (native pixel buffer
// or packed BGRA bytes), the newest-frame slot `FrameSlot` that a picture
// source writes and any number of readers take from, the `ScreenSource`
// interface of a running picture source and the `CaptureRequest` that starts
// one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "platform/display.h"
#include "platform/pixel_buffer.h"

namespace qs::host::capture {

using platform::PixelSize;

// Packed BGRA bytes: rows of width × 4 bytes with no padding.
using PackedPixels = std::shared_ptr<const std::vector<std::uint8_t>>;
// A retained pixel buffer exactly as the capture delivered it.
using NativePixels = std::shared_ptr<platform::PixelBuffer>;
using FramePixels = std::variant<NativePixels, PackedPixels>;

struct CapturedFrame {
  FramePixels pixels;
  Instant captured_at{};
  std::uint64_t seq = 0;  // 1 for a source's first published picture
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool is_native() const { return std::holds_alternative<NativePixels>(pixels); }
};

struct CaptureTarget {
  enum class Kind { by_index, by_display_id };
  Kind kind = Kind::by_index;
  std::uint32_t value = 0;

  static CaptureTarget by_index(std::uint32_t i) { return {Kind::by_index, i}; }
  static CaptureTarget by_display_id(std::uint32_t id) { return {Kind::by_display_id, id}; }
};

struct CaptureRequest {
  CaptureTarget target;
  std::uint32_t fps = 60;
  std::uint32_t max_height = 0;  // 0 = no limit
  bool shows_cursor = true;
  bool hardware = true;  // false: software-sized, packed pictures
};

// ---- the newest-frame slot ----------------------------------------------------

namespace detail {
struct SlotState {
  std::shared_mutex lock;  // held only to swap or copy the value
  std::optional<CapturedFrame> value;
  std::atomic<std::uint64_t> version{0};
  std::atomic<int> readers{0};
  std::atomic<bool> writer_gone{false};
  std::mutex wake_mutex;
  std::condition_variable wake;
};
}  // namespace detail

class FrameReader;

// The writing end. Writing replaces the value, raises the version and wakes
// every waiting reader; a write while no reader exists is dropped. Releasing
// the writer closes the slot for its readers.
class FrameWriter {
 public:
  FrameWriter();
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // False when the write was dropped (no reader).
  bool write(CapturedFrame frame);
  // Empties the slot (a change the readers see).
  void clear();
  bool has_readers() const { return state_->readers.load() > 0; }
  FrameReader subscribe();

 private:
  void publish(std::optional<CapturedFrame> v);
  std::shared_ptr<detail::SlotState> state_;
};

// A reader remembers the last version it saw: it sees each change at most
// once and never an older picture after a newer one.
class FrameReader {
 public:
  FrameReader(const FrameReader& other);
  FrameReader& operator=(const FrameReader&) = delete;
  FrameReader(FrameReader&& other) noexcept;
  ~FrameReader();

  enum class Wait { changed, timeout, closed };
  // Waits up to `timeout` (real time) for a version this reader has not seen.
  Wait wait_for(std::chrono::nanoseconds timeout);
  // True when the slot changed since this reader last marked it seen.
  bool has_changed() const;
  // The current value, marked seen.
  std::optional<CapturedFrame> borrow_and_update();
  // The current value without marking it.
  std::optional<CapturedFrame> current() const;
  bool closed() const { return state_ && state_->writer_gone.load(); }

 private:
  friend class FrameWriter;
  explicit FrameReader(std::shared_ptr<detail::SlotState> s);
  std::shared_ptr<detail::SlotState> state_;
  std::uint64_t seen_ = 0;
};

// ---- a running picture source -------------------------------------------------

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  virtual FrameReader subscribe() = 0;
  // The configured capture size.
  virtual PixelSize size() const = 0;
  // The captured display's pixel size.
  virtual PixelSize source_size() const = 0;
  virtual bool is_stalled() const = 0;
  virtual bool ended_at_sign_in() const = 0;
};

}  // namespace qs::host::capture
