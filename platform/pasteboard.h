// The general pasteboard (NSPasteboard on macOS): what the host's clipboard
// exchange asks of it. The Linux implementation sits on the X11 CLIPBOARD
// selection (platform/linux/x11_pasteboard.h); the in-memory one
// (platform/fake/pasteboard.h) counts its changes like the real one and is
// what tests drive.
//
// The change count rises whenever the pasteboard's owner changes or its
// content is written; the exchange compares it to notice changes and to
// recognise its own writes. Every call may come from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qs::platform {

// Pasteboard types the exchange looks for.
namespace pasteboard_type {
inline constexpr std::string_view kFileUrl = "public.file-url";
inline constexpr std::string_view kFilenames = "NSFilenamesPboardType";
inline constexpr std::string_view kFinderNode = "com.apple.finder.node";
inline constexpr std::string_view kText = "public.utf8-plain-text";
inline constexpr std::string_view kPng = "public.png";
}  // namespace pasteboard_type

// A picture as 8-bit red, green, blue and alpha, rows top to bottom without
// padding: exactly width × height × 4 bytes.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  virtual std::int64_t change_count() = 0;
  // The types the pasteboard's content offers, in the owner's order.
  virtual Result<std::vector<std::string>> types() = 0;

  // The plain text; none when the pasteboard holds no text.
  virtual Result<std::optional<std::string>> text() = 0;
  // Replaces the content with `text`.
  virtual Result<void> write_text(std::string_view text) = 0;

  // The picture; none when the pasteboard holds none.
  virtual Result<std::optional<RgbaImage>> image() = 0;
  // Replaces the content with `image`.
  virtual Result<void> write_image(const RgbaImage& image) = 0;

  // One entry per pasteboard item: its "public.file-url" string, or none for
  // an item without one.
  virtual Result<std::vector<std::optional<std::string>>> item_file_urls() = 0;
  // The older list of file paths (NSFilenamesPboardType): none when absent;
  // an error when it is not an array of strings.
  virtual Result<std::optional<std::vector<std::string>>> filename_list() = 0;
  // Clears the pasteboard and writes one item per URL ("file:///…").
  virtual Result<void> write_file_urls(const std::vector<std::string>& urls) = 0;
};

inline constexpr std::string_view kPasteboardUnavailableText =
    "The clipboard is not available. Allow clipboard access and try again.";

// Whether the pasteboard holds files: its types include a file URL, the
// older file-name list or a Finder node. No pasteboard: the error above.
Result<bool> pasteboard_file_urls(Pasteboard* pasteboard);
// The change count; 0 without a pasteboard.
std::int64_t pasteboard_change_count(Pasteboard* pasteboard);

}  // namespace qs::platform
