// The account service's app routes on the loopback stand-in, as handlers:
//
//   GET  /api/app/computers                 the account and its computers (Bearer)
//   POST /api/app/computers/<id>/session    a session grant (Bearer): a ticket
//                                           from the development issuer, the
//                                           realtime and TURN addresses of
//                                           loopback stand-ins
//   GET  /app/sign-in?challenge&state&name&platform
//                                           the sign-in page: records the visit
//                                           and, as the signed-in user's
//                                           browser would be sent on, answers
//                                           with the callback link as text
//   POST /api/app/token {code, verifier}    the token for a code whose S256
//                                           challenge the verifier meets
//   POST /api/app/sign-out                  revokes the bearer token; 204
//
// Tests read what the routes saw and can make the computer list answer
// anything (a status, a body that is not JSON).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/local-services/account_service.h"

namespace qs::local_services {

struct AppComputer {
  std::string id;
  std::string name;
  std::string platform = "macos";
  bool online = true;
  std::optional<std::string> last_seen_at;
  bool locked = false;
  // The host's agent token, under whose key the grant's ticket is sealed.
  std::string agent_token = "agent-token";
};

struct AppAccountOptions {
  std::string email = "someone@example.test";
  // The start of every token the token route issues.
  std::string token_prefix = "qsapp_";
  // The realtime address and access key handed out in grants.
  std::string realtime_url = "http://127.0.0.1:9";
  std::string anon_key = "development-anon-key";
  // TURN relay addresses handed out in grants.
  std::vector<std::string> turn_urls = {"turn:127.0.0.1:3478?transport=tcp", "turns:127.0.0.1:5349?transport=tcp"};
};

// One visit of the sign-in page.
struct SignInVisit {
  std::string challenge;
  std::string state;
  std::string name;
  std::string platform;
  std::string callback;  // the link the page sent the browser on to
};

class AppAccount {
 public:
  // Installs the routes on `service` (which must outlive the routes' use).
  explicit AppAccount(AccountService& service, AppAccountOptions options = {});

  void add_computer(AppComputer computer);
  // A token the routes accept, as if a sign-in had issued it.
  std::string issue_token();
  // Tokens from the token route lack the prefix from now on (when true).
  void issue_unprefixed(bool on);
  // The token answer leaves out `email` (when true).
  void omit_email(bool on);
  // The computer list answers this (after the bearer check) instead of the list.
  void answer_computers(std::optional<ScriptedReply> reply);
  void set_options(AppAccountOptions options);

  std::vector<SignInVisit> sign_in_visits() const;
  // The tokens that sign-out revoked.
  std::vector<std::string> signed_out() const;

  // The route of a computer's grant, the id escaped as one path segment.
  static std::string grant_path(std::string_view id);

  struct State;

 private:
  AccountService& service_;
  std::shared_ptr<State> state_;
};

}  // namespace qs::local_services
