/*
 * Passes the web view's reports on to the shell after turning their C strings into owned text, and
 * gates the addresses the page may load or open. Messages, failures and focus changes go to the
 * shell; external links go to the window shell.
 */
#include "viewer/macos/page_bridge.h"

#include <string>

#include "base/utf8.h"

namespace qs::viewer::macos {
namespace {

std::string lenient(const char* text) { return text ? utf8_lossy(text) : std::string(); }

}  // namespace

PageBridge::PageBridge(shell::Shell& shell, shell::Window& window, platform::WindowShell& window_shell,
                       std::optional<bridge::UiSource> source)
    : shell_(shell), window_(window), window_shell_(window_shell), source_(std::move(source)) {}

void PageBridge::qs_rs_ui_message(const char* origin, const char* body) {
  shell_.page_message(lenient(origin), lenient(body), window_);
}

bool PageBridge::qs_rs_ui_allows(const char* url) const {
  if (!source_) return false;
  const std::string text = lenient(url);
  return text == "about:blank" || source_->allows(text);
}

void PageBridge::qs_rs_ui_failed(const char* reason) { shell_.unavailable(lenient(reason), window_); }

void PageBridge::qs_rs_open_external(const char* url) {
  const auto address = bridge::external_url(lenient(url));
  // c_str() would end at an embedded NUL and open a shortened address.
  if (!address || address->find('\0') != std::string::npos) return;
  (void)window_shell_.qs_open_url(address->c_str());
}

void PageBridge::qs_rs_keyboard_focus(bool page_has_focus) {
  // An empty last_focus_ equals neither value, so the first report is sent.
  if (last_focus_ == page_has_focus) return;
  last_focus_ = page_has_focus;
  shell_.send(bridge::to_ui::Feedback{"keyboard-focus", page_has_focus});
}

}  // namespace qs::viewer::macos
