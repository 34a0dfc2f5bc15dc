/*
 * Builds the messages that repeat held input, formats short labels, and hands blocking work to the
 * pool. The flags that key_settings reads are the ones remap_key takes, and held_input passes them
 * on for each held modifier. Nothing here keeps state between calls; only the two coroutines reach
 * outside their arguments, to the sign-in state and the clipboard.
 */
#include "viewer/shell/held_input.h"

#include <array>
#include <fmt/format.h>
#include <utility>

#include "base/ascii.h"
#include "viewer/app/account.h"
#include "viewer/app/sign_in.h"

namespace qs::viewer::shell {

namespace {

constexpr std::array<std::string_view, 8> kModifiers = {"AltLeft",   "AltRight",  "ControlLeft", "ControlRight",
                                                        "MetaLeft",  "MetaRight", "ShiftLeft",   "ShiftRight"};

bool is_modifier(std::string_view code) {
  for (std::string_view m : kModifiers)
    if (m == code) return true;
  return false;
}

// Looks the code up in both directions, so one pair serves both ways: with AltLeft and MetaLeft
// paired, either gives the other. The returned view refers to the literals the callers pass, not
// to the list, so it outlives the call.
std::optional<std::string_view> swap(std::string_view code,
                                     std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  for (const auto& [a, b] : pairs) {
    if (code == a) return b;
    if (code == b) return a;
  }
  return std::nullopt;
}

bool setting(const protocol::JsonValue& viewer, const char* key) {
  // Looking up a key needs an object, so any other JSON value is turned away first and reads as
  // false.
  if (!viewer.is_object()) return false;
  auto it = viewer.find(key);
  return it != viewer.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<std::string_view> remap_key(std::string_view code, bool swap_ctrl_cmd, bool alt_cmd) {
  if (alt_cmd) return swap(code, {{"AltLeft", "MetaLeft"}, {"AltRight", "MetaRight"}});
  if (swap_ctrl_cmd) return swap(code, {{"ControlLeft", "MetaLeft"}, {"ControlRight", "MetaRight"}});
  return std::nullopt;
}

KeySettings key_settings(const protocol::JsonValue& viewer) {
  return {setting(viewer, "swapCtrlCmd"), setting(viewer, "altCmd")};
}

std::vector<protocol::InputMessage> held_input(const std::set<std::string>& held,
                                               const std::vector<std::uint8_t>& buttons, bool swap_ctrl_cmd,
                                               bool alt_cmd) {
  std::vector<protocol::InputMessage> out;
  // The set sorts by code, so KeyC comes before ShiftLeft; a single pass would press C before its
  // modifier.
  for (const std::string& code : held) {
    if (!is_modifier(code)) continue;
    const auto mapped = remap_key(code, swap_ctrl_cmd, alt_cmd);
    out.push_back(protocol::input::KeyDown{std::string(mapped.value_or(code)), ""});
  }
  for (const std::string& code : held)
    if (!is_modifier(code)) out.push_back(protocol::input::KeyDown{code, ""});
  for (std::uint8_t b : buttons) out.push_back(protocol::input::MouseDown{b, -1, -1});
  return out;
}

std::string endpoint(const bridge::Candidate& c) {
  std::string_view label = "Unknown";
  if (c.kind == "host") label = "Local network";
  else if (c.kind == "srflx") label = "Public address";
  else if (c.kind == "prflx") label = "Peer reflexive";
  else if (c.kind == "relay") label = "Relay";
  std::string protocol(c.protocol);
  // Only ASCII letters change, so udp becomes UDP whatever the locale.
  for (char& ch : protocol)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  const std::string port = c.port ? fmt::format(":{}", *c.port) : std::string();
  return fmt::format("{} ({}) · {} · {}{}", label, c.kind, protocol, c.address, port);
}

std::string remote_files_notice(std::uint64_t count) {
  return fmt::format("{} {} copied on the remote computer. Choose Receive in Settings → Clipboard & Files.", count,
                     count == 1 ? "file" : "files");
}

std::string display_label(const protocol::MonitorInfo& m) {
  return fmt::format("{} {} × {}", m.name.empty() ? std::string_view("Display") : std::string_view(m.name), m.width,
                     m.height);
}

Task<SignInFlags> poll_sign_in() {
  auto job = [] { return SignInFlags{account::token().has_value(), account::read_pending().has_value()}; };
  co_return co_await run_blocking(job);
}

Task<Result<void>> write_clipboard(std::shared_ptr<clipboard::Local> local, Content content) {
  // The job shares ownership of the clipboard and the content, so both last until the write is
  // over. The shared pointer also lets the job be copied without copying the content.
  auto job = [local, shared = std::make_shared<const Content>(std::move(content))] { return local->write(*shared); };
  co_return co_await run_blocking(job);
}

}  // namespace qs::viewer::shell
