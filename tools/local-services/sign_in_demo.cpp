// qs-sign-in-demo <quillstone-client>: the viewer's browser sign-in on
// loopback only. Starts the account-service stand-in with its app routes,
// begins a sign-in in a temporary home folder as the home window does, lets
// a stand-in "browser" visit the sign-in page, hands the callback link it is
// sent on to `quillstone-client --link-stdin`, and shows what the viewer
// kept: the stored token (masked) and no pending record. A connect link for
// a computer of the account is then checked the same way.
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/env.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/process.h"
#include "tools/local-services/app_account.h"
#include "viewer/app/account.h"
#include "viewer/app/grant.h"
#include "viewer/app/settings.h"
#include "viewer/app/sign_in.h"

namespace {

namespace account = qs::viewer::account;

int fail(const std::string& what) {
  std::fprintf(stderr, "qs-sign-in-demo: %s\n", what.c_str());
  return 1;
}

void show(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// quillstone-client with `input` on its standard input; its output shown.
int run_client(const std::string& client, const std::string& home, const std::string& base,
               const std::string& arg, const std::string& input) {
  qs::SpawnOptions o;
  o.argv = {client, arg};
  o.search_path = false;
  o.env = qs::environment_with({{"HOME", home}, {"QUILLSTONE_API", base}, {"NO_COLOR", "1"}});
  auto r = qs::run_capture(o, input, std::chrono::seconds(30));
  if (!r) return fail("could not run the viewer: " + r.error().to_string());
  if (!r->out.empty()) std::printf("%s", r->out.c_str());
  if (!r->err.empty()) std::printf("%s", r->err.c_str());
  show("(exit status " + std::to_string(r->status.exited ? r->status.code : 128 + r->status.signal) + ")");
  return 0;
}

int demo(const std::string& client, const std::string& home) {
  auto service = qs::local_services::AccountService::start();
  if (!service) return fail("could not start the account stand-in: " + service.error().to_string());
  qs::local_services::AppAccount app(**service);
  qs::local_services::AppComputer pc;
  pc.id = "demo-device";
  pc.name = "Demo Mac";
  app.add_computer(pc);
  const std::string base = (*service)->base_url();

  // The home window's part: the pending attempt in the viewer's folder.
  ::setenv("HOME", home.c_str(), 1);
  account::Setup setup = account::default_setup();
  setup.service = base;
  setup.app_folder = qs::viewer::settings::app_folder;
  account::configure(setup);
  auto page = account::begin("Demo Mac");
  if (!page) return fail("could not begin the sign-in: " + page.error().to_string());
  show("sign-in page: " + page->substr(0, page->find("challenge=") + 10) + "…");
  show("pending record: " + *account::pending_path());

  // The browser's part: the page sends it on to the app's callback link.
  auto http = qs::http::Client::create({});
  if (!http) return fail(http.error().to_string());
  qs::http::Request req;
  req.url = *page;
  auto reply = http->send(req);
  if (!reply || reply->status != 200) return fail("the sign-in page did not answer");
  const std::string callback = reply->body;
  show("browser sent on to: " + callback.substr(0, callback.find('?')) + "?code=…&state=…");

  show("");
  show("$ echo <callback link> | quillstone-client --link-stdin");
  if (int rc = run_client(client, home, base, "--link-stdin", callback + "\n")) return rc;
  auto token = account::token();
  if (!token) return fail("the viewer stored no token");
  show("stored token: " + token->substr(0, 6) + "… (" + std::to_string(token->size()) + " characters)");
  show(std::string("pending record ") +
       (std::filesystem::exists(*account::pending_path()) ? "still there" : "removed"));

  auto grant = account::grant(*token, "demo-device");
  if (!grant) return fail("no grant: " + grant.error().message());
  show("");
  show("$ echo <connect link for Demo Mac> | quillstone-client --link-stdin");
  if (int rc = run_client(client, home, base, "--link-stdin", qs::viewer::grant::to_link(*grant) + "\n")) return rc;
  show("grants the account service gave: " +
       std::to_string((*service)->requests_to(qs::local_services::AppAccount::grant_path("demo-device")).size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: qs-sign-in-demo <quillstone-client>");
  const std::string home = (std::filesystem::temp_directory_path() / "qs-sign-in-demo-XXXXXX").string();
  std::string tmpl = home;
  if (!::mkdtemp(tmpl.data())) return fail("no temporary folder");
  const int rc = demo(argv[1], tmpl);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}
