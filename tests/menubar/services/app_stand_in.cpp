// A stand-in for the menu-bar app's process: it supervises the host agent of
// the bundle named by its first argument ("socket" as the second argument
// offers a controller socket, anything else leaves the lifetime pipe), starts
// a host command that keeps running (`bench`), prints
// "agent=<pid> command=<pid>" once both run, and ends abruptly, the way a
// killed or crashed app does, leaving both children behind.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "menubar/services/launcher.h"
#include "menubar/services/texts.h"
#include "platform/fake/app_bundle.h"
#include "platform/fake/computer_name.h"
#include "platform/fake/main_strand.h"
#include "platform/fake/virtual_hid.h"

namespace {

// The pid of the first fake-host run with these arguments, from its record.
std::optional<std::string> recorded_pid(const std::string& record, const std::string& args) {
  std::ifstream in(record);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\targs=" + args + "\t") == std::string::npos || !line.starts_with("pid=")) continue;
    return line.substr(4, line.find('\t') - 4);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qs;
  if (argc != 3) {
    std::cerr << "usage: menubar_app_stand_in <bundle> socket|pipe\n";
    return 2;
  }
  const std::string root = argv[1];
  const bool socket = std::string(argv[2]) == "socket";
  menubar::set_app_texts();
  VirtualClock clock;
  platform::fake::FakeMainStrand strand(clock);
  platform::fake::FolderBundle bundle(root);
  platform::fake::FixedComputerName name(std::string("Stand-in"));
  auto hid = std::make_shared<platform::fake::RecordingHid>();
  hid->set_gates(socket, socket);
  menubar::PadBridge pads(hid);
  menubar::LauncherPlatform p;
  p.strand = &strand;
  p.bundle = &bundle;
  p.computer_name = &name;
  p.pads = &pads;
  auto app = menubar::Launcher::create(p, {"Quillstone"});
  app->screen_allowed = app->input_allowed = true;
  app->request_status();
  if (!strand.run_until([&] { return !app->refreshing; }) || !app->host_pid()) {
    std::cerr << "the agent did not start: " << app->host_error.value_or(app->status_error.value_or("?")) << "\n";
    return 1;
  }
  app->run_host({{"bench"}, std::nullopt, std::chrono::hours(1)}, [](Result<menubar::HostOutput>) {});
  const std::string record = root + "/Contents/MacOS/record";
  std::optional<std::string> command;
  for (int tries = 0; !(command = recorded_pid(record, "bench")); ++tries) {
    if (tries == 30000) {
      std::cerr << "the command did not start\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::cout << "agent=" << *app->host_pid() << " command=" << *command << std::endl;
  std::_Exit(0);
}
