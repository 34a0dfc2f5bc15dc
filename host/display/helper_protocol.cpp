/*
 * Turns virtual display modes and helper replies into text lines and back, and reads such lines
 * from a descriptor. Requests are split into words and checked for range before a mode is built
 * from them; replies are told apart by their first word. Number parsing must consume the whole
 * word, so trailing characters make it fail. LineReader keeps unread bytes between calls, so one
 * read may serve several lines.
 */
#include "host/display/helper_protocol.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace qs::host::display {
namespace {

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// std::from_chars takes no leading plus, so one is removed here; the check after it refuses "+-5",
// which would otherwise read as -5. Words such as "inf" and "nan" do parse, and parse_request
// turns them away.
std::optional<double> parse_f64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}


// Longer lines are no request or reply of ours: the reader stops there
// rather than growing without end.
constexpr std::size_t kMaxLine = 64 * 1024;

}  // namespace

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// The words are views into line, which must outlive them. In "1920  1080" the first space closes
// the word begun at 0, the second is passed over, and the next word begins at 6.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    const Utf8Sequence s = utf8_decode(line, i);
    // Bytes that do not decode have length 0; they are stepped over by subpart and count as part
    // of a word.
    const std::size_t len = s.length ? s.length : s.subpart;
    const bool space = s.length != 0 && unicode_space(s.code_point);
    if (space && start != std::string_view::npos) {
      words.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  return words;
}

// "+7" gives 7, while "++7", "-7", "7x" and the too large "4294967296" give nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string request_line(const VirtualMode& mode) {
  return fmt::format("{} {} {} {}", mode.width, mode.height, rate_text(mode.refresh), mode.hidpi ? 1 : 0);
}

Result<VirtualMode> parse_request(std::string_view line) {
  const auto bad = [&] { return fail(fmt::format("bad request {}", line)); };
  const auto words = split_words(line);
  if (words.size() != 4) return bad();
  const auto width = parse_u32(words[0]);
  const auto height = parse_u32(words[1]);
  const auto refresh = parse_f64(words[2]);
  if (!width || !height || !refresh) return bad();
  // Sizes the window server can show, and a rate that is a rate: anything
  // else would only reach the window server as a wrapped or poisoned value.
  if (*width < 1 || *width > kMaxRequestPoints || *height < 1 || *height > kMaxRequestPoints) return bad();
  // A NaN compares false with everything, so the sign test alone would let it through. A rate of 0
  // is accepted.
  if (!std::isfinite(*refresh) || *refresh < 0) return bad();
  return VirtualMode{*width, *height, words[3] == "1", *refresh};
}

// "ready 7" gives 7. A line without a space, even a bare "ready", falls through to the last error,
// which quotes the whole line.
Result<std::uint32_t> parse_reply(std::string_view line) {
  const auto space = line.find(' ');
  if (space != std::string_view::npos) {
    const std::string_view head = line.substr(0, space), rest = line.substr(space + 1);
    if (head == "ready") {
      const std::string_view number = trim(rest);
      if (auto id = parse_u32(number)) return *id;
      return fail(Error("display helper reply", Error(fmt::format("invalid display id \"{}\"", number))));
    }
    if (head == "error") return fail(std::string(rest));
  }
  return fail(fmt::format("display helper: {}", line));
}

std::optional<std::string> LineReader::next() {
  while (!done_) {
    // Lines already buffered are handed out before the next read, so a call does not block while a
    // complete line is waiting.
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Every break in this loop leads to done_ being set, so one bad line ends the reader for
      // good and later lines are not returned.
      if (!is_valid_utf8(line)) break;
      return line;
    }
    char chunk[8192];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A last line without its "\n" still counts.
      done_ = true;
      if (buffer_.empty()) break;
      std::string line = std::exchange(buffer_, {});
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // After a read error the partial line is dropped; at a plain end of input it is returned.
      if (n < 0 || !is_valid_utf8(line)) break;
      return line;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    // Checked after each chunk, so the buffer can pass the limit by up to one chunk. If that chunk
    // brought a newline, the line is still accepted.
    if (buffer_.size() > kMaxLine && buffer_.find('\n') == std::string::npos) break;
  }
  done_ = true;
  return std::nullopt;
}

}  // namespace qs::host::display
