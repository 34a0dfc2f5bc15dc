// Held input and the small texts of the shell: the one Control/Command/
// Option remapping rule for key codes sent to the host, the input that
// presses everything held again after a reconnection, the connection
// endpoint text, the remote-files notice, the display label, and the jobs
// the shell runs on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "protocol/input.h"
#include "protocol/monitor.h"
#include "viewer/exchange/clipboard.h"
#include "viewer/session/sink.h"
#include "viewer/shell/to_ui.h"

namespace qs::viewer::shell {

// The code sent to the host in place of `code`, or none to keep it. With
// `alt_cmd`, Option and Command trade places (Control stays); otherwise
// with `swap_ctrl_cmd`, Control and Command do.
std::optional<std::string_view> remap_key(std::string_view code, bool swap_ctrl_cmd, bool alt_cmd);

// The two remapping settings from the viewer settings object: a missing
// key or a value that is not a JSON boolean counts as false.
struct KeySettings {
  bool swap_ctrl_cmd = false;
  bool alt_cmd = false;
};
KeySettings key_settings(const protocol::JsonValue& viewer);

// The messages that press everything held again: modifier key-downs
// (remapped) first, then the other keys, both in code order, then each
// button at no new position (−1, −1). Every `key` text is empty.
std::vector<protocol::InputMessage> held_input(const std::set<std::string>& held,
                                               const std::vector<std::uint8_t>& buttons, bool swap_ctrl_cmd,
                                               bool alt_cmd);

// "Public address (srflx) · UDP · 203.0.113.5:3478".
std::string endpoint(const bridge::Candidate& candidate);

// "2 files copied on the remote computer. Choose Receive in Settings → Clipboard & Files."
std::string remote_files_notice(std::uint64_t count);

// "Built-in 3024 × 1964"; "Display" stands in for an empty name.
std::string display_label(const protocol::MonitorInfo& monitor);

// The blocking-pool jobs.
struct SignInFlags {
  bool token_stored = false;
  bool pending = false;
  friend bool operator==(const SignInFlags&, const SignInFlags&) = default;
};
// Reads whether a sign-in token is stored and a browser sign-in is pending.
Task<SignInFlags> poll_sign_in();
// Writes content to this computer's clipboard.
Task<Result<void>> write_clipboard(std::shared_ptr<clipboard::Local> local, Content content);

}  // namespace qs::viewer::shell
