// qs-headless-demo <quillstone-host> <quillstone-client> [seconds
// [screenshot.png]]: one whole session on loopback only. Starts the account-service (with its app routes),
// realtime and STUN stand-ins, runs the host agent paired with them on the
// synthetic display with its test tone, asks the account stand-in for a
// session grant as the home window would, and hands its connect link to
// `quillstone-client --headless <seconds> --home-grant-stdin --bind
// 127.0.0.1:0`, whose status and statistics lines pass through (its
// transfer snapshots, five a second, only counted).
// With a screenshot path, the windowed viewer follows on a fresh grant, on
// an Xvfb of its own (the agent on another, so that nothing it types there
// reaches the viewer's screen): window_demo.h.
// Then it stops the agent with SIGINT and everything else it started.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "tests/support/xvfb.h"
#include "tools/local-services/account_service.h"
#include "tools/local-services/app_account.h"
#include "tools/local-services/demo_host.h"
#include "tools/local-services/realtime_service.h"
#include "tools/local-services/stun_server.h"
#include "tools/local-services/window_demo.h"
#include "viewer/app/account.h"
#include "viewer/app/grant.h"

namespace {

constexpr const char* kToken = "demo-agent-token";
constexpr const char* kDevice = "demo-device";
// The channel the account's grants send viewers to.
constexpr const char* kChannel = "device:demo-device";
constexpr const char* kAnonKey = "demo-anon-key";

int fail(const std::string& what) {
  std::fprintf(stderr, "qs-headless-demo: %s\n", what.c_str());
  return 1;
}

// The log filter of both programs: QS_DEMO_LOG, else warnings only.
std::string log_filter() {
  const char* wanted = std::getenv("QS_DEMO_LOG");
  return wanted ? wanted : "warn";
}

void show(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The viewer with the link on its standard input. Its lines pass through,
// except the exchange's transfer snapshots (five a second), which are only
// counted.
int run_viewer(const std::string& client, const std::string& home, const std::string& stun,
               const std::string& seconds, const std::string& link) {
  auto in = qs::make_pipe();
  auto out = qs::make_pipe();
  if (!in || !out) return fail("no pipe");
  qs::SpawnOptions o;
  o.argv = {client, "--headless", seconds, "--home-grant-stdin", "--bind", "127.0.0.1:0"};
  o.search_path = false;
  o.env = qs::environment_with({{"HOME", home},
                                {"NO_COLOR", "1"},
                                {"QUILLSTONE_LOG", log_filter()},
                                {"QUILLSTONE_SESSION_STUN", stun}});
  o.fds = {{0, in->read.get()}, {1, out->write.get()}};
  auto viewer = qs::spawn(o);
  if (!viewer) return fail("could not start the viewer: " + viewer.error().to_string());
  in->read.reset();
  out->write.reset();
  (void)qs::write_all(in->write.get(), link + "\n");
  in->write.reset();
  std::string pending;
  std::size_t snapshots = 0;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out->read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.rfind("Transfer(", 0) == 0)
        ++snapshots;
      else
        show(line);
    }
  }
  if (!pending.empty()) show(pending);
  auto ended = viewer->wait();
  if (!ended) return fail("lost the viewer: " + ended.error().to_string());
  show("(viewer " + ended->to_string() + "; " + std::to_string(snapshots) +
       " Transfer(...) lines of the exchange's snapshots not shown)");
  return ended->success() ? 0 : 1;
}

int demo(const std::string& host, const std::string& client, const std::string& seconds,
         const std::string& folder, const std::string& screenshot) {
  // The X displays of the windowed run: the agent's and the viewer's.
  std::optional<qs::test::Xvfb> host_x, viewer_x;
  if (!screenshot.empty()) {
    host_x.emplace("1920x1080x24");
    viewer_x.emplace("1280x800x24");
  }
  // Without them the headless session still runs; the windowed one fails.
  const bool displays = host_x && !host_x->display().empty() && viewer_x && !viewer_x->display().empty();
  auto account = qs::local_services::AccountService::start();
  auto realtime = qs::local_services::RealtimeService::start();
  auto stun = qs::local_services::StunServer::start();
  if (!account || !realtime || !stun) return fail("could not start the stand-ins");
  (*account)->set_reply("POST", "/api/agent/heartbeat",
                        qs::local_services::ScriptedReply::json(
                            200, R"({"ok":true,"nextInSeconds":60,"accountEmail":"demo@example.com"})"));
  // The account's app routes hand out grants for the paired computer, with
  // the realtime stand-in's address and no relays.
  qs::local_services::AppAccountOptions app_options;
  app_options.realtime_url = (*realtime)->base_url();
  app_options.anon_key = kAnonKey;
  app_options.turn_urls = {};
  qs::local_services::AppAccount app(**account, app_options);
  qs::local_services::AppComputer computer;
  computer.id = kDevice;
  computer.name = "Demo Mac";
  computer.agent_token = kToken;
  app.add_computer(computer);

  const std::string stun_url = "stun:" + (*stun)->address().to_string();
  show("$ QUILLSTONE_SYNTHETIC=1 QUILLSTONE_TEST_TONE=1 quillstone-host run   (account service " +
       (*account)->base_url() + ", realtime " + (*realtime)->base_url() + ")");
  const qs::local_services::DemoPairing pairing{kDevice, "Demo Mac", kToken, kChannel, (*account)->base_url(),
                                                (*realtime)->base_url(), kAnonKey};
  std::map<std::string, std::optional<std::string>> agent_env{{"QUILLSTONE_TEST_TONE", "1"},
                                                              {"QUILLSTONE_LOG", log_filter()}};
  agent_env["DISPLAY"] = displays ? std::optional<std::string>(host_x->display()) : std::nullopt;
  auto agent = qs::local_services::start_demo_host(host, folder, pairing, agent_env);
  if (!agent) return fail("could not start the host agent: " + agent.error().to_string());

  int rc = 0;
  if (!qs::local_services::wait_demo_host_joined(folder)) {
    rc = fail("the agent did not join its channel");
  } else {
    show("host agent joined its channel");
    // The home window's part: a grant for the computer from the account.
    auto setup = qs::viewer::account::default_setup();
    setup.service = (*account)->base_url();
    qs::viewer::account::configure(setup);
    auto grant = qs::viewer::account::grant(app.issue_token(), kDevice);
    if (!grant) {
      rc = fail("no grant: " + grant.error().message());
    } else {
      show("grant for Demo Mac: session " + grant->session + " (STUN stand-in " + stun_url + ")");
      show("");
      show("$ echo <connect link> | quillstone-client --headless " + seconds +
           " --home-grant-stdin --bind 127.0.0.1:0");
      rc = run_viewer(client, folder, stun_url, seconds, qs::viewer::grant::to_link(*grant));
    }
    if (rc == 0 && viewer_x && !displays) {
      show("");
      rc = fail("no X display for the windowed viewer: " +
                (host_x->display().empty() ? host_x->why() : viewer_x->why()));
    } else if (rc == 0 && viewer_x) {
      // The windowed viewer on a fresh grant, as the home window opens a
      // session window.
      show("");
      auto next = qs::viewer::account::grant(app.issue_token(), kDevice);
      if (!next) {
        rc = fail("no grant: " + next.error().message());
      } else {
        rc = qs::local_services::run_window_demo({client, folder, stun_url, log_filter(), viewer_x->display(),
                                                  qs::viewer::grant::to_link(*next), screenshot});
      }
    }
  }
  show("");
  show("$ kill -INT <agent>");
  (void)agent->signal(SIGINT);
  auto ended = agent->wait();
  if (ended) show("agent ended: " + ended->to_string());
  if (!ended || !ended->success()) rc = rc ? rc : 1;
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5)
    return fail("usage: qs-headless-demo <quillstone-host> <quillstone-client> [seconds [screenshot.png]]");
  const std::string seconds = argc >= 4 ? argv[3] : "5";
  const std::string screenshot = argc == 5 ? argv[4] : "";
  char folder[] = "/tmp/qs-headless-demo-XXXXXX";
  if (!::mkdtemp(folder)) return fail("no temporary folder");
  const int rc = demo(argv[1], argv[2], seconds, folder, screenshot);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return rc;
}
