// qs-agent-demo <quillstone-host> <offer.sdp>: the host agent's `run` on
// loopback only. Starts the account-service and realtime stand-ins, pairs a
// temporary configuration folder with them, runs the agent, lets a simulated
// viewer say hello and offer, prints the sealed answer it gets, shows a
// second viewer being turned away, then stops the agent with SIGINT and
// everything it started.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "tools/local-services/account_service.h"
#include "tools/local-services/demo_host.h"
#include "tools/local-services/realtime_service.h"
#include "tools/local-services/viewer_channel.h"
#include "tools/local-services/viewer_simulator.h"

namespace {

using namespace std::chrono_literals;
using qs::local_services::ViewerSession;

constexpr const char* kToken = "demo-agent-token";
constexpr const char* kDevice = "demo-device";
constexpr const char* kChannel = "demo-channel";

// A file that cannot be read yields an empty string, so a missing status file shows as a blank
// value and a missing offer file goes out as an empty offer.
std::string read_file(const std::string& path) { return qs::read_whole_file(path).value_or(std::string()); }

int fail(const std::string& what) {
  std::fprintf(stderr, "qs-agent-demo: %s\n", what.c_str());
  return 1;
}

// The next message for `viewer` on the channel, opened.
std::optional<qs::protocol::SignalMessage> next_for(qs::local_services::ViewerChannel& channel, ViewerSession& viewer) {
  // Both envelopes for other sessions and ones that do not open use up one of the 20 tries. A
  // receive that yields nothing ends the search at once, so the longest possible wait is about 20
  // x 10 s.
  for (int i = 0; i < 20; ++i) {
    auto envelope = channel.receive(10s);
    if (!envelope) return std::nullopt;
    if (envelope->value("sessionId", "") != viewer.session_id()) continue;
    auto message = viewer.open(*envelope);
    if (message) return *message;
  }
  return std::nullopt;
}

// The flush after each line keeps this output in step with stderr and with what the agent prints,
// even when stdout is a pipe and would otherwise be block-buffered.
void show(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Returns the exit code for main. A failed join still falls through to the interrupt and wait at
// the end, so the agent's own ending is reported too.
int demo(const std::string& host, const std::string& offer_path, const std::string& folder) {
  auto account = qs::local_services::AccountService::start();
  auto realtime = qs::local_services::RealtimeService::start();
  if (!account || !realtime) return fail("could not start the stand-ins");
  (*account)->set_reply("POST", "/api/agent/heartbeat",
                        qs::local_services::ScriptedReply::json(
                            200, R"({"ok":true,"nextInSeconds":60,"accountEmail":"demo@example.com"})"));
  show("$ quillstone-host run   (account service " + (*account)->base_url() + ", realtime " +
       (*realtime)->base_url() + ")");
  // The fields are filled by position and are all strings, so swapping two of them would still
  // compile. The order must follow the declaration of DemoPairing.
  const qs::local_services::DemoPairing pairing{kDevice, "Demo Mac", kToken, kChannel, (*account)->base_url(),
                                                (*realtime)->base_url(), "demo-anon-key"};
  auto child = qs::local_services::start_demo_host(host, folder, pairing);
  if (!child) return fail("could not start the host agent: " + child.error().to_string());

  const std::string status_path = folder + "/runtime-status.json";
  const bool joined = qs::local_services::wait_demo_host_joined(folder);
  int rc = 0;
  if (!joined) {
    rc = fail("the agent did not join its channel");
  } else {
    show("runtime-status.json: " + read_file(status_path));
    auto channel = qs::local_services::ViewerChannel::join((*realtime)->base_url(), "demo-anon-key", kChannel);
    if (!channel) return fail("viewer could not join: " + channel.error().to_string());
    // The token and device must be the ones written into the pairing above, because the agent
    // knows this viewer only through them.
    auto viewer = ViewerSession::admitted_for(kToken, kDevice, "demo-viewer", 60);
    show("viewer demo-viewer: hello (with its ticket) and offer");
    (void)(*channel)->send(viewer.seal(viewer.hello()));
    (void)(*channel)->send(viewer.seal(viewer.offer(read_file(offer_path))));
    // next_for returns the first message that opens, whatever its kind. This call therefore
    // expects the answer and the later one a candidate; swapping the two checks would fail a good
    // run.
    auto answer = next_for(**channel, viewer);
    if (answer && std::holds_alternative<qs::protocol::signal::Answer>(*answer)) {
      const auto& sdp = std::get<qs::protocol::signal::Answer>(*answer).sdp;
      show("viewer demo-viewer: sealed answer opened, " + std::to_string(sdp.size()) + " bytes of SDP; its first lines:");
      std::istringstream lines(sdp);
      std::string line;
      // SDP lines end in CR LF and getline removes just the LF, so the text is cut at the CR.
      // Without a CR, find gives npos and substr keeps the whole line.
      for (int n = 0; n < 4 && std::getline(lines, line); ++n) show("  " + line.substr(0, line.find('\r')));
    } else {
      rc = fail("no answer came back");
    }
    // The session trickles its loopback candidates to the viewer.
    auto candidate = next_for(**channel, viewer);
    if (candidate && std::holds_alternative<qs::protocol::signal::Ice>(*candidate))
      show("viewer demo-viewer: host candidate " + std::get<qs::protocol::signal::Ice>(*candidate).candidate.candidate);
    else
      rc = fail("no host candidate came");
    show("viewer demo-viewer: bye");
    (void)(*channel)->send(viewer.seal(viewer.bye()));
    // Leaves the bye some time to reach the agent before the interrupt below ends it.
    std::this_thread::sleep_for(300ms);
  }
  show("$ kill -INT <agent>");
  (void)child->signal(SIGINT);
  auto ended = child->wait();
  if (ended) show("agent ended: " + ended->to_string());
  // An earlier failure code is kept. A run that went well so far (rc 0) becomes 1 when the agent
  // could not be waited for or ended badly.
  if (!ended || !ended->success()) rc = rc ? rc : 1;
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: qs-agent-demo <quillstone-host> <offer.sdp>");
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char folder[] = "/tmp/qs-agent-demo-XXXXXX";
  if (!::mkdtemp(folder)) return fail("no temporary folder");
  const int rc = demo(argv[1], argv[2], folder);
  std::error_code ignored;
  // Runs after demo has returned and its local objects are gone. The error_code overload does not
  // throw, so a failed removal leaves the demo's result unchanged.
  std::filesystem::remove_all(folder, ignored);
  return rc;
}
