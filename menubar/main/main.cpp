// Quillstone, the menu-bar app: the entry chooses the run mode. The app's
// own life cycle (windows, status item) comes with the app's windows; until
// then it says so and fails.
#include <iostream>
#include <memory>

#include "menubar/services/entry.h"
#include "menubar/services/launcher.h"
#include "menubar/services/self_check.h"
#include "menubar/ui/contract_check.h"
#include "menubar/ui/render_ui.h"
#include "platform/fake/virtual_hid.h"
#include "platform/linux/app_bundle.h"

namespace {

int not_available(const char* what) {
  std::cerr << "Quillstone: " << what << " is not available in this build\n";
  return 1;
}

// The controller self-check on the in-memory virtual devices, which are
// also the controller list it watches.
int check_controllers() {
  auto hid = std::make_shared<qs::platform::fake::RecordingHid>();
  qs::menubar::PadBridge bridge(hid);
  qs::platform::linux_impl::ExecutableBundle bundle;
  qs::menubar::SelfCheckPlatform p{&bridge, hid.get(), &bundle, &qs::real_clock()};
  return qs::menubar::check_controllers(p, std::cout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  qs::menubar::RunModes modes;
  modes.render_ui = [](const std::string& directory) {
    return qs::menubar::render_ui::run(directory, qs::menubar::render_ui::standard_options());
  };
  modes.check_controllers = check_controllers;
  modes.check_host_contract = []() -> qs::Result<void> {
    auto checked = qs::menubar::check_host_answers(&qs::menubar::Launcher::is_update_link);
    if (!checked) return qs::fail(checked.error().error);
    return {};
  };
  modes.run_app = [](const std::vector<std::string>&) { return not_available("the menu-bar app's window"); };
  return qs::menubar::run_entry(args, modes, std::cout, std::cerr);
}
