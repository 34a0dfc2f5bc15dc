// The shell's side of the home window: the page's home actions and what the
// page's "ready" starts there.
#include "viewer/shell/shell.h"

namespace qs::viewer::shell {

bool Shell::home_action(const bridge::Action& a, Window& window) {
  namespace act = bridge::action;
  const bool is_home = std::holds_alternative<act::SignIn>(a) || std::holds_alternative<act::CancelSignIn>(a) ||
                       std::holds_alternative<act::SignOut>(a) || std::holds_alternative<act::RefreshHome>(a) ||
                       std::holds_alternative<act::Connect>(a);
  if (!is_home) return false;
  // A session window has no home: these actions do nothing there.
  if (!home_) return true;
  if (std::holds_alternative<act::SignIn>(a)) {
    if (auto address = home_->sign_in()) {
      if (auto url = bridge::external_url(*address)) window.open_url(*url);
    }
  } else if (std::holds_alternative<act::CancelSignIn>(a)) {
    home_->cancel_sign_in();
  } else if (std::holds_alternative<act::SignOut>(a)) {
    home_->sign_out();
  } else if (std::holds_alternative<act::RefreshHome>(a)) {
    home_->refresh();
  } else if (const auto* c = std::get_if<act::Connect>(&a)) {
    home_->connect(c->device);
  }
  return true;
}

void Shell::home_ready() {
  if (!home_) return;
  home_->refresh();
  // A browser sign-in under way gets a waiting task of its own; an older
  // one sees the generation move on and stops.
  if (home_->view().signing_in) home_->wait_for_sign_in(home_->next_generation());
  home_->start();
}

}  // namespace qs::viewer::shell
