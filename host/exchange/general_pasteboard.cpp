/*
 * Opens the X11 clipboard on the first call and returns that same shared object afterwards. The
 * mutex is held for the whole call, so two first callers cannot open it twice; a failure stores
 * nothing, and DISPLAY is read afresh next time.
 */
#include "host/exchange/general_pasteboard.h"

#include <cstdlib>
#include <mutex>

#include "host/exchange/clipboard_image.h"
#include "platform/linux/x11_pasteboard.h"

namespace qs::host::exchange {

Result<std::shared_ptr<platform::Pasteboard>> general_pasteboard() {
  static std::mutex mu;
  static std::shared_ptr<platform::Pasteboard> opened;
  std::lock_guard lock(mu);
  if (opened) return opened;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return fail(std::string(platform::kPasteboardUnavailableText));
  auto x11 = platform::linux_impl::X11Pasteboard::open(display, {decode_clipboard_png, encode_clipboard_png});
  if (!x11) return fail(Error(std::string(platform::kPasteboardUnavailableText), x11.error()));
  opened = std::move(*x11);
  return opened;
}

}  // namespace qs::host::exchange
