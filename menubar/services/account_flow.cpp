/*
 * Links this computer to an account, through a browser page or a typed pairing code, and unlinks
 * it again, by running host commands and writing their outcome into the shared Launcher. The
 * browser way runs from sign_in over begin_link to finish_link; follow_link then reads the host's
 * status and leads to confirm_link and confirmed. The Launcher's busy flag keeps these operations
 * apart: the starting method sets it and a later callback clears it. Callbacks hold weak pointers
 * and lock them again, so an answer that arrives after the app object is gone does nothing.
 */
#include "menubar/services/account_flow.h"

#include <cctype>

#include "base/unicode_space.h"
#include "menubar/services/texts.h"

namespace qs::menubar {
namespace {

using namespace account_text;

// A program ended by a signal counts as failed whatever its exit_code field holds.
bool exited_zero(const HostOutput& out) { return !out.by_signal && out.exit_code == 0; }

}  // namespace

void AccountFlow::fill(LauncherFlows& flows) {
  std::weak_ptr<AccountFlow> weak = weak_from_this();
  const auto self_ptr = shared_from_this();
  flows.sign_in = while_alive(self_ptr, &AccountFlow::sign_in);
  flows.cancel_link = while_alive(self_ptr, &AccountFlow::cancel_link);
  flows.open_link_page = while_alive(self_ptr, &AccountFlow::open_link_page);
  flows.pair = while_alive(self_ptr, &AccountFlow::pair);
  flows.unlink = while_alive(self_ptr, &AccountFlow::unlink);
  flows.follow_link = while_alive(self_ptr, &AccountFlow::follow_link);
  // Holds only a weak pointer, so the stored flow does not keep this object alive.
  flows.finish_link = [weak](const std::string& url) {
    if (auto self = weak.lock()) self->finish_link(url);
  };
}

// Trims white space, then accepts exactly six ASCII letters or digits and returns them in upper
// case: " ab12cd " gives "AB12CD", while "ab-12c" has the right length but fails on the dash.
std::optional<std::string> AccountFlow::pairing_code(std::string_view typed) {
  std::string code(trim_unicode_white_space(typed));
  if (code.size() != 6) return std::nullopt;
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  return code;
}

bool AccountFlow::is_account_link(std::string_view url) {
  constexpr std::string_view kHead = "quillstone-host://link";
  if (url.size() < kHead.size()) return false;
  for (std::size_t i = 0; i < kHead.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kHead[i]) return false;
  const std::string_view rest = url.substr(kHead.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// ---- The browser link ----

void AccountFlow::sign_in() {
  // Stops the host before a new link attempt begins. The busy flag set below stays set through
  // stop_host and the optional unpair, until the callback in begin_link clears it.
  auto app = launcher_.lock();
  if (!app || app->busy) return;
  if (!app->installed()) {
    app->account_error = std::string(kMoveAppText);
    app->surface_error();
    return;
  }
  app->account_error.reset();
  app->busy = true;
  app->refresh_window();
  // Read before the host is stopped, so the callback acts on the state that held when the user
  // asked, not on a status read in between.
  const bool removed = app->status && app->status->account_state == "removed";
  std::weak_ptr<AccountFlow> weak = weak_from_this();
  std::weak_ptr<Launcher> weak_app = app;
  app->stop_host([weak, weak_app, removed] {
    auto self = weak.lock();
    auto app = weak_app.lock();
    if (!self || !app) return;
    if (!removed) {
      self->begin_link();
      return;
    }
    // A computer the account service removed forgets its old pairing
    // first; linking goes on whatever that gave.
    app->run_host(HostCommand{{"unpair"}}, [weak](Result<HostOutput>) {
      if (auto self = weak.lock()) self->begin_link();
    });
  });
}

void AccountFlow::begin_link() {
  auto app = launcher_.lock();
  if (!app) return;
  std::weak_ptr<AccountFlow> weak = weak_from_this();
  app->run_host(HostCommand{{"link", "begin", "--json"}}, [weak](Result<HostOutput> result) {
    auto self = weak.lock();
    auto app = self ? self->launcher_.lock() : nullptr;
    if (!app) return;
    app->busy = false;
    std::optional<std::string> page;
    if (result && exited_zero(*result))
      if (auto reply = result->reply()) page = Launcher::web_page(reply->url);
    // Reached when the command could not run, exited with a failure, gave no reply, or gave an
    // address that Launcher::web_page did not accept.
    if (!page) {
      app->account = AccountActivity::Idle;
      app->account_error = std::string(kCouldNotStart);
      app->request_status();
      app->surface_error();
      return;
    }
    // Kept so that open_link_page can open the same page again while the attempt is waiting.
    app->link_page = *page;
    if (self->platform_.open_url && self->platform_.open_url(*page)) {
      app->account = AccountActivity::Waiting;
    } else {
      app->account = AccountActivity::Idle;
      app->account_error = std::string(kNoBrowser);
      // The host has already begun the attempt, and without a browser nobody can complete it, so
      // it is called off; the result does not matter here.
      app->run_host(HostCommand{{"link", "cancel", "--json"}}, [](Result<HostOutput>) {});
    }
    app->refresh_window();
    app->request_status();
  });
}

void AccountFlow::finish_link(const std::string& url) {
  // Takes the link handed back by the browser. The checks run in this order: before launching is
  // done the link is queued, an app that is not installed reports an error, a second link during a
  // hand-over is dropped, and any other running operation makes it wait.
  auto app = launcher_.lock();
  if (!app) return;
  if (!app->ready) {
    app->pending_links.push_back(url);
    return;
  }
  if (!app->installed()) {
    app->account_error = std::string(kMoveAppText);
    app->surface_error();
    return;
  }
  if (app->account == AccountActivity::Finishing) return;  // one hand-over at a time
  std::weak_ptr<AccountFlow> weak = weak_from_this();
  if (app->busy) {
    // The retry starts finish_link from the top, so every check is made again: if another
    // hand-over has begun by then, this link is dropped instead of following it.
    platform_.strand->post_after(kFinishLinkRetry, [weak, url] {
      if (auto self = weak.lock()) self->finish_link(url);
    });
    return;
  }
  // Remembered for the case that the host ignores the link: an attempt that was Waiting goes back
  // to Waiting.
  const AccountActivity before = app->account;
  app->account = AccountActivity::Finishing;
  app->account_error.reset();
  app->busy = true;
  app->refresh_window();
  app->run_host(HostCommand{{"link", "finish", "--json"}, url + "\n"}, [weak, before](Result<HostOutput> result) {
    auto self = weak.lock();
    auto app = self ? self->launcher_.lock() : nullptr;
    if (!app) return;
    // Must be cleared before the status is read again below, because confirm_link returns at once
    // while busy is set and the question would not be asked.
    app->busy = false;
    if (!result) {
      app->account = AccountActivity::Idle;
      app->account_error = result.error().to_string();
      app->request_status();
      app->surface_error();
      return;
    }
    // A zero exit does not finish the linking; the host still wants the account confirmed, which
    // confirm_link does.
    if (exited_zero(*result)) {
      app->account = AccountActivity::Idle;
      app->link_page.reset();
      app->user_stopped = false;
      std::weak_ptr<Launcher> weak_app = app;
      app->refresh_window();
      // The confirmation the host now expects is taken up by this read.
      app->refresh_status([weak_app] {
        if (auto app = weak_app.lock()) app->open_window(true);
      });
      return;
    }
    const auto reply = result->reply();
    if (reply && reply->ignored == true) {
      // A hand-over of an attempt this computer did not start.
      app->account = before == AccountActivity::Finishing ? AccountActivity::Idle : before;
      app->refresh_window();
      app->request_status();
      return;
    }
    app->account = AccountActivity::Idle;
    // Without a readable reply it is unknown how the attempt stands, so link_page is kept and no
    // cancel is sent, unlike the failure below.
    if (!reply) {
      app->account_error = app_texts().no_answer;
      app->request_status();
      app->surface_error();
      return;
    }
    app->link_page.reset();
    app->account_error = result->failure();
    self->abandon_link(*app);
    app->surface_error();
  });
}

void AccountFlow::abandon_link(Launcher& app) {
  // While this is set, follow_link does not report a failed or expired attempt, so the one being
  // cancelled is not shown and cancelled a second time. It is cleared whatever the command gave,
  // and a new status is then requested.
  app.cancelling_link = true;
  std::weak_ptr<Launcher> weak_app = app.weak_from_this();
  app.run_host(HostCommand{{"link", "cancel", "--json"}}, [weak_app](Result<HostOutput>) {
    auto app = weak_app.lock();
    if (!app) return;
    app->cancelling_link = false;
    app->request_status();
  });
}

void AccountFlow::follow_link() {
  // Acts on the latest status. A pending confirmation comes first, even during a hand-over or
  // beside a status error; after that only the states "failed" and "expired" lead to a message and
  // a cancel, and other states leave the attempt running.
  auto app = launcher_.lock();
  if (!app) return;
  if (app->status && app->status->link_confirmation_pending == true) {
    confirm_link();
    return;
  }
  if (app->account == AccountActivity::Finishing || app->cancelling_link || app->status_error) return;
  if (!app->status || !app->status->link) {
    // The host reports no attempt any more, so there is nothing left to wait for; this is not
    // shown as an error.
    if (app->account == AccountActivity::Waiting) app->account = AccountActivity::Idle;
    return;
  }
  const LinkProgress& link = *app->status->link;
  std::string text;
  if (link.state == "failed")
    text = link.error.value_or(std::string(kAttemptFailed));
  else if (link.state == "expired")
    text = std::string(kExpired);
  else
    return;  // still running
  app->account_error = std::move(text);
  if (app->account == AccountActivity::Waiting) app->account = AccountActivity::Idle;
  abandon_link(*app);
  app->surface_error();
}

void AccountFlow::confirm_link() {
  auto app = launcher_.lock();
  // The device id is required because an accepted confirmation sends it back to the host.
  if (!app || app->busy || !app->status || !app->status->device_id) return;
  const std::string email(trim_unicode_white_space(app->status->account_email.value_or("")));
  const std::string device_id = *app->status->device_id;
  if (!email.empty() && !platform_.shell) return;  // nobody to ask
  // Stays set while the question is open, so further calls from follow_link return above instead
  // of asking again.
  app->busy = true;
  app->open_window(true);
  if (email.empty()) {
    // Nobody to link to that could be named: declined without asking.
    confirmed(false, email, device_id);
    return;
  }
  std::weak_ptr<AccountFlow> weak = weak_from_this();
  platform_.shell->ask({"Link this computer to " + email + "?", std::string(kConfirmInfo), {"Link", "Cancel"}},
                       [weak, email, device_id](int button) {
                         // Only button 0, "Link", accepts; every other answer declines. The email
                         // and device id are those the question was asked about, even if the
                         // status has changed since.
                         if (auto self = weak.lock()) self->confirmed(button == 0, email, device_id);
                       });
}

void AccountFlow::confirmed(bool accepted, const std::string& email, const std::string& device_id) {
  auto app = launcher_.lock();
  if (!app) return;
  // Declining is not just doing nothing: it runs unlink, so the host does not keep a link the user
  // refused.
  HostCommand command = accepted ? HostCommand{{"link", "confirm", "--json"}, device_id + "\n"}
                                 : HostCommand{{"unlink", "--json"}};
  std::weak_ptr<AccountFlow> weak = weak_from_this();
  app->run_host(std::move(command), [weak, accepted, email](Result<HostOutput> result) {
    auto self = weak.lock();
    auto app = self ? self->launcher_.lock() : nullptr;
    if (!app) return;
    app->busy = false;
    app->account = AccountActivity::Idle;
    app->link_page.reset();
    std::optional<HostReply> reply;
    if (result && exited_zero(*result)) reply = result->reply();
    // Both a zero exit and a reply with ok set are needed, for accepting and for declining alike;
    // anything less is reported as not confirmed.
    if (!reply || reply->ok != true) {
      app->account_error = std::string(kNotConfirmed);
    } else {
      // Declining marks the host as stopped by the user, accepting clears that mark.
      app->user_stopped = !accepted;
      if (email.empty()) app->account_error = std::string(kNotVerified);
    }
    app->refresh_window();
    app->request_status();
  });
}

void AccountFlow::cancel_link() {
  // Resets what the window shows before the host has answered. If the cancel fails, the error is
  // added but the account stays Idle.
  auto app = launcher_.lock();
  if (!app || app->busy) return;
  app->busy = true;
  app->account = AccountActivity::Idle;
  app->account_error.reset();
  app->link_page.reset();
  app->refresh_window();
  std::weak_ptr<Launcher> weak_app = app;
  app->run_host(HostCommand{{"link", "cancel", "--json"}}, [weak_app](Result<HostOutput> result) {
    auto app = weak_app.lock();
    if (!app) return;
    app->busy = false;
    if (!result)
      app->account_error = result.error().to_string();
    else if (!exited_zero(*result))
      app->account_error = result->failure();
    app->refresh_window();
    app->request_status();
  });
}

void AccountFlow::open_link_page() {
  auto app = launcher_.lock();
  if (!app) return;
  std::optional<std::string> page = app->link_page;
  // Falls back to the address in the host's status, for when this app holds no page of its own; it
  // passes through web_page as in begin_link.
  if (!page && app->status && app->status->link) page = Launcher::web_page(app->status->link->url);
  if (page && platform_.open_url && platform_.open_url(*page)) return;
  app->account_error = std::string(kNoBrowser);
  app->refresh_window();
}

// ---- Pairing code and unlinking ----

void AccountFlow::pair() {
  auto app = launcher_.lock();
  if (!app || app->busy) return;
  // A missing code_text gives an empty text, which fails the form check like any mistyped code and
  // puts the focus back in the field.
  const std::optional<std::string> code = pairing_code(platform_.code_text ? platform_.code_text() : std::string());
  if (!code) {
    app->account_error = std::string(kCodeForm);
    app->refresh_window();
    if (platform_.focus_code) platform_.focus_code();
    return;
  }
  if (!app->installed()) {
    app->account_error = std::string(kMoveAppText);
    app->refresh_window();
    return;
  }
  app->account_error.reset();
  app->account = AccountActivity::CheckingCode;
  app->busy = true;
  app->refresh_window();
  std::weak_ptr<AccountFlow> weak = weak_from_this();
  // The code is copied into the callback because the local value is gone by the time the host has
  // stopped.
  app->stop_host([weak, code = *code] {
    auto self = weak.lock();
    auto app = self ? self->launcher_.lock() : nullptr;
    if (!app) return;
    app->run_host(HostCommand{{"pair", code, "--json"}}, [weak](Result<HostOutput> result) {
      auto self = weak.lock();
      auto app = self ? self->launcher_.lock() : nullptr;
      if (!app) return;
      app->busy = false;
      std::optional<std::string> error;
      if (!result) {
        error = result.error().to_string();
      } else {
        const auto reply = result->reply();
        // A zero exit with ok set to false is still a failure, while a zero exit without a reply
        // counts as paired.
        if (!exited_zero(*result) || (reply && reply->ok == false)) error = result->failure();
      }
      if (error) {
        app->account = AccountActivity::CodeEntry;
        app->account_error = std::move(error);
        app->surface_error();
        return;
      }
      app->account = AccountActivity::Idle;
      // Cleared only on success; after an error the typed code stays in the field to be corrected.
      if (self->platform_.clear_code) self->platform_.clear_code();
      app->user_stopped = false;
      app->refresh_window();
      std::weak_ptr<Launcher> weak_app = app;
      app->refresh_status([weak_app] {
        if (auto app = weak_app.lock()) app->open_window(true);
      });
    });
  });
}

void AccountFlow::unlink() {
  auto app = launcher_.lock();
  // alert_sheet keeps a second question from opening over the first. busy is not set yet, since
  // nothing runs until the user has agreed.
  if (!app || app->busy || !app->status || !platform_.shell || app->alert_sheet) return;
  const std::string name = app->status->device_name.value_or(app->computer_name());
  std::string account = app->status->account_email.value_or("");
  if (account.empty()) account = std::string(kNoEmailAccount);
  platform::ShellAlert alert{std::string(kUnlinkMessage),
                             name + " will be removed from " + account +
                                 " and can no longer be reached. You can link it again any time.",
                             {"Unlink", "Cancel"}};
  // Return and Escape both choose Cancel; Unlink only by its button.
  alert.return_button = 1;
  alert.cancel_button = 1;
  alert.destructive_button = 0;
  app->open_window(true);
  app->alert_sheet = true;
  std::weak_ptr<AccountFlow> weak = weak_from_this();
  platform_.shell->ask(std::move(alert), [weak](int button) {
    auto self = weak.lock();
    auto app = self ? self->launcher_.lock() : nullptr;
    if (!app) return;
    // Cleared before the button is looked at, so that Cancel also allows the question to be asked
    // again.
    app->alert_sheet = false;
    if (button != 0) return;
    app->busy = true;
    app->account = AccountActivity::Unlinking;
    app->account_error.reset();
    app->host_error.reset();
    app->refresh_window();
    app->stop_host([weak] {
      if (auto self = weak.lock()) self->run_unlink();
    });
  });
}

void AccountFlow::run_unlink() {
  // Runs once the host has stopped and clears the busy flag that the answer in unlink set, whether
  // or not the command succeeds.
  auto app = launcher_.lock();
  if (!app) return;
  std::weak_ptr<Launcher> weak_app = app;
  app->run_host(HostCommand{{"unlink", "--json"}}, [weak_app](Result<HostOutput> result) {
    auto app = weak_app.lock();
    if (!app) return;
    app->busy = false;
    app->account = AccountActivity::Idle;
    app->user_stopped = false;
    if (!result) {
      app->account_error = result.error().to_string();
    } else if (!exited_zero(*result)) {
      app->account_error = result->failure();
    } else if (auto reply = result->reply();
               reply && reply->removed_from_account == false && reply->error && !reply->error->empty()) {
      // Only the local pairing was cleared: the host says what is left to do.
      app->account_error = *reply->error;
    }
    app->refresh_window();
    app->request_status();
  });
}

}  // namespace qs::menubar
