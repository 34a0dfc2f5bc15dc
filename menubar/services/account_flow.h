// Linking this computer to the user's account and unlinking it. Every step
// is a host command: the browser link (`link begin`, the page opened in the
// browser, the hand-over link to `link finish` on standard input, the
// linked account confirmed with `link confirm` or declined with `unlink`,
// a failed or expired attempt abandoned with `link cancel`), pairing with a
// six-character code (`pair <CODE>`), and unlinking after a question on
// the main window (`unlink`). Account steps that change the pairing stop
// the supervised host agent first.
//
// All on the main strand; completions hold the app weakly. The hand-over
// link and the device id reach the host agent on standard input only, and
// nothing here is logged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "menubar/services/launcher.h"

namespace qs::menubar {

namespace account_text {
inline constexpr std::string_view kCouldNotStart = "Could not start linking. Please try again.";
inline constexpr std::string_view kNoBrowser = "Could not open your browser. Please try again.";
inline constexpr std::string_view kAttemptFailed =
    "Could not link this computer right now. Please try again in a moment.";
inline constexpr std::string_view kExpired =
    "Linking took longer than ten minutes. Choose Sign in to link to try again.";
inline constexpr std::string_view kNotConfirmed = "Could not confirm the link. Please try again.";
inline constexpr std::string_view kNotVerified = "Could not verify the linked account. Please try again.";
inline constexpr std::string_view kCodeForm = "Enter the six-character code from Add computer in your dashboard.";
inline constexpr std::string_view kConfirmInfo = "This account will be able to connect to this computer.";
inline constexpr std::string_view kUnlinkMessage = "Unlink this computer?";
inline constexpr std::string_view kNoEmailAccount = "your Quillstone account";
}  // namespace account_text

// A hand-over link that arrives while a command runs is tried again after
// this long.
inline constexpr std::chrono::seconds kFinishLinkRetry{1};

// What the account steps need besides the app object.
struct AccountPlatform {
  platform::MainStrand* strand = nullptr;
  // The confirmation and unlink questions.
  platform::AppShell* shell = nullptr;
  // Opens a web page in the browser; false when that failed.
  std::function<bool(const std::string& url)> open_url;
  // The pairing-code field of the main window.
  std::function<std::string()> code_text;
  std::function<void()> clear_code;
  std::function<void()> focus_code;
};

class AccountFlow : public std::enable_shared_from_this<AccountFlow> {
 public:
  explicit AccountFlow(AccountPlatform platform) : platform_(std::move(platform)) {}

  // Fills the account hooks of the app; the app is attached once made.
  void fill(LauncherFlows& flows);
  void attach(std::weak_ptr<Launcher> launcher) { launcher_ = std::move(launcher); }

  // The code as the host takes it: trimmed of white space, in capitals,
  // exactly six ASCII capitals or digits; none otherwise.
  static std::optional<std::string> pairing_code(std::string_view typed);
  // Whether a received link is the account service's hand-over: the
  // scheme "quillstone-host" and the host "link", both in any case.
  static bool is_account_link(std::string_view url);

  void sign_in();
  void begin_link();
  void finish_link(const std::string& url);
  void follow_link();
  void confirm_link();
  void cancel_link();
  void open_link_page();
  void pair();
  void unlink();
  void run_unlink();

 private:
  // `link cancel` of an attempt that failed; `cancelling_link` meanwhile.
  void abandon_link(Launcher& app);
  void confirmed(bool accepted, const std::string& email, const std::string& device_id);

  AccountPlatform platform_;
  std::weak_ptr<Launcher> launcher_;
};

}  // namespace qs::menubar
