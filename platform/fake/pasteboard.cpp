/*
 * Keeps one pasteboard content in memory behind a mutex and serves reads and writes from it. Each
 * content read first passes check_read(), which runs the test's hook and applies the scripted
 * failure; only then does it lock and copy its part out. A successful write replaces the whole
 * content and raises both counters, while set() and bump() raise only the change count.
 */
#include "platform/fake/pasteboard.h"

namespace qs::platform::fake {

std::int64_t MemoryPasteboard::change_count() {
  std::lock_guard lock(mu_);
  return count_;
}

// The hook is copied out and run with the lock free, because it may call set() or bump(), which
// take the same non-recursive mutex. It runs before the failure switch is tested, so a hook that
// calls fail_reads(true) fails this very read.
Result<void> MemoryPasteboard::check_read() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = on_read_;
  }
  if (hook) hook();
  if (fail_reads_) return fail("the pasteboard could not be read");
  return {};
}

Result<std::vector<std::string>> MemoryPasteboard::types() {
  QS_TRY(check_read());
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  bool any_url = false;
  // One item with a URL is enough, and the type is listed once however many items have one.
  for (const auto& i : content_.items) any_url = any_url || i.has_value();
  if (any_url) out.emplace_back(pasteboard_type::kFileUrl);
  if (content_.filenames) out.emplace_back(pasteboard_type::kFilenames);
  if (content_.image) out.emplace_back(pasteboard_type::kPng);
  if (content_.text) out.emplace_back(pasteboard_type::kText);
  out.insert(out.end(), content_.extra_types.begin(), content_.extra_types.end());
  return out;
}

Result<std::optional<std::string>> MemoryPasteboard::text() {
  QS_TRY(check_read());
  std::lock_guard lock(mu_);
  return content_.text;
}

Result<void> MemoryPasteboard::write_text(std::string_view text) {
  // A refused write returns here with content and both counters unchanged.
  if (fail_writes_) return fail("the pasteboard refused the text");
  std::lock_guard lock(mu_);
  content_ = {};
  content_.text = std::string(text);
  ++count_;
  ++writes_;
  return {};
}

Result<std::optional<RgbaImage>> MemoryPasteboard::image() {
  QS_TRY(check_read());
  std::lock_guard lock(mu_);
  return content_.image;
}

Result<void> MemoryPasteboard::write_image(const RgbaImage& image) {
  if (fail_writes_) return fail("the pasteboard refused the image");
  std::lock_guard lock(mu_);
  content_ = {};
  content_.image = image;
  ++count_;
  ++writes_;
  return {};
}

Result<std::vector<std::optional<std::string>>> MemoryPasteboard::item_file_urls() {
  QS_TRY(check_read());
  std::lock_guard lock(mu_);
  return content_.items;
}

Result<std::optional<std::vector<std::string>>> MemoryPasteboard::filename_list() {
  QS_TRY(check_read());
  std::lock_guard lock(mu_);
  return content_.filenames;
}

Result<void> MemoryPasteboard::write_file_urls(const std::vector<std::string>& urls) {
  // Unlike the text and image writes, a refused file write still empties the pasteboard and raises
  // the change count; only the write count stays.
  if (fail_writes_) {
    std::lock_guard lock(mu_);
    content_ = {};
    ++count_;
    return fail("the pasteboard refused the files");
  }
  std::lock_guard lock(mu_);
  content_ = {};
  for (const auto& u : urls) content_.items.emplace_back(u);
  ++count_;
  ++writes_;
  return {};
}

void MemoryPasteboard::set(PasteboardContent content) {
  std::lock_guard lock(mu_);
  content_ = std::move(content);
  ++count_;
}

PasteboardContent MemoryPasteboard::content() const {
  std::lock_guard lock(mu_);
  return content_;
}

void MemoryPasteboard::bump() {
  std::lock_guard lock(mu_);
  ++count_;
}

std::size_t MemoryPasteboard::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

void MemoryPasteboard::on_read(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  on_read_ = std::move(hook);
}

}  // namespace qs::platform::fake
