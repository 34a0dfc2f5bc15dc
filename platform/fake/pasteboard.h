// The in-memory pasteboard: one content (text, a picture, file items, an
// older file-name list, or a mix a test sets up), a change count that rises
// by one per write, and switches that make calls fail. What the exchange
// tests drive and observe.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pasteboard.h"

namespace qs::platform::fake {

struct PasteboardContent {
  std::optional<std::string> text;
  std::optional<RgbaImage> image;
  // One entry per item: its file URL, or none for an item without one.
  std::vector<std::optional<std::string>> items;
  std::optional<std::vector<std::string>> filenames;
  // Types offered beyond those the content above implies.
  std::vector<std::string> extra_types;

  static PasteboardContent with_text(std::string text) {
    PasteboardContent c;
    c.text = std::move(text);
    return c;
  }
  static PasteboardContent with_image(RgbaImage image) {
    PasteboardContent c;
    c.image = std::move(image);
    return c;
  }
  // One item per URL ("file:///…").
  static PasteboardContent with_files(const std::vector<std::string>& urls) {
    PasteboardContent c;
    for (const auto& u : urls) c.items.emplace_back(u);
    return c;
  }
};

class MemoryPasteboard final : public Pasteboard {
 public:
  std::int64_t change_count() override;
  Result<std::vector<std::string>> types() override;
  Result<std::optional<std::string>> text() override;
  Result<void> write_text(std::string_view text) override;
  Result<std::optional<RgbaImage>> image() override;
  Result<void> write_image(const RgbaImage& image) override;
  Result<std::vector<std::optional<std::string>>> item_file_urls() override;
  Result<std::optional<std::vector<std::string>>> filename_list() override;
  Result<void> write_file_urls(const std::vector<std::string>& urls) override;

  // Replaces the content as another application would (the count rises).
  void set(PasteboardContent content);
  PasteboardContent content() const;
  // Moves the count without changing the content.
  void bump();
  // Every write made through the interface, in order.
  std::size_t writes() const;
  // From now on writes (and with `reads`, reads) fail.
  void fail_writes(bool on) { fail_writes_ = on; }
  void fail_reads(bool on) { fail_reads_ = on; }
  // Called inside every read of the content (a test's hook to change the
  // pasteboard while it is being read).
  void on_read(std::function<void()> hook);

 private:
  Result<void> check_read();
  mutable std::mutex mu_;
  PasteboardContent content_;
  std::int64_t count_ = 0;
  std::size_t writes_ = 0;
  std::atomic<bool> fail_writes_{false};
  std::atomic<bool> fail_reads_{false};
  std::function<void()> on_read_;
};

}  // namespace qs::platform::fake
