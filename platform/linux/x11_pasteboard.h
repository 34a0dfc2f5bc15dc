// The general pasteboard on the X11 CLIPBOARD selection (xcb). A thread of
// its own owns the selection while the host's content is on it and answers
// other clients' requests (TARGETS, UTF8_STRING and plain-text types,
// image/png, text/uri-list); reads ask the current owner on a connection of
// their own. The change count rises by one for each write of ours and each
// change of owner XFixes reports for another client.
//
// Pictures travel as PNG; the codec is the caller's (the exchange's bounded
// one). Content above 256 KiB travels in pieces (the INCR protocol) both
// ways; a pieced read stops with an error above 256 MiB or when the owner
// stops sending for a second.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/pasteboard.h"

namespace qs::platform::linux_impl {

struct PngCodec {
  std::function<Result<RgbaImage>(std::span<const std::uint8_t>)> decode;
  std::function<Result<std::vector<std::uint8_t>>(const RgbaImage&)> encode;
};

class X11Pasteboard final : public Pasteboard {
 public:
  // Connects to `display_name` (DISPLAY when empty); fails without a server.
  static Result<std::shared_ptr<X11Pasteboard>> open(std::string display_name, PngCodec codec);
  ~X11Pasteboard() override;

  std::int64_t change_count() override;
  Result<std::vector<std::string>> types() override;
  Result<std::optional<std::string>> text() override;
  Result<void> write_text(std::string_view text) override;
  Result<std::optional<RgbaImage>> image() override;
  Result<void> write_image(const RgbaImage& image) override;
  Result<std::vector<std::optional<std::string>>> item_file_urls() override;
  Result<std::optional<std::vector<std::string>>> filename_list() override;
  Result<void> write_file_urls(const std::vector<std::string>& urls) override;

  struct Impl;

 private:
  explicit X11Pasteboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qs::platform::linux_impl
