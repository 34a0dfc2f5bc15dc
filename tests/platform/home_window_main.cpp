// A home window of its own for the process tests: claims the home window
// and runs it, printing "claimed" once it holds the claim and "home show"
// each time another home window tells it to come forward. A process that
// defers to another home window ends with 0 and no window; a failed claim
// ends with 1.
#include <unistd.h>

#include <string_view>

#include "platform/linux/gtk_window_shell.h"

namespace {

void say(std::string_view line) { (void)!::write(1, line.data(), line.size()); }

struct Core final : qs::platform::WindowCore {
  void qs_rs_home_show() override { say("home show\n"); }
};

}  // namespace

int main() {
  Core core;
  qs::platform::linux_impl::GtkWindowShell shell(core);
  const int claim = shell.qs_home_claim();
  if (claim == qs::platform::kHomeDeferred) return 0;
  if (claim != qs::platform::kHomeClaimed) return 1;
  say("claimed\n");
  shell.qs_run("Quillstone", [](void*) { say("ready\n"); }, {});
  return 0;
}
