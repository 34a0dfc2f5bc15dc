// The entry of the menu-bar app program: sets the process-wide texts, then
// chooses the run mode from the command line. Arguments are compared as
// whole words, exactly; unknown ones are ignored and start the app. The
// first of `--render-ui <directory>`, `--check-controllers`,
// `--check-host-contract` wins; `--render-ui` as the last argument is the
// one command-line error (exit status 2). Nothing is read, started or shown
// before the mode is chosen.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"

namespace qs::menubar {

// The modes as the program wires them.
struct RunModes {
  // Renders every window state into `directory`; the exit status.
  std::function<int(const std::string& directory)> render_ui;
  // The controller self-check; the exit status.
  std::function<int()> check_controllers;
  // The host-answer contract check: passes or gives the failure.
  std::function<Result<void>()> check_host_contract;
  // The menu-bar app itself (all arguments, for `--after-update`); the
  // exit status when its event loop ends.
  std::function<int(const std::vector<std::string>& args)> run_app;
};

int run_entry(const std::vector<std::string>& args, const RunModes& modes, std::ostream& out, std::ostream& err);

}  // namespace qs::menubar
