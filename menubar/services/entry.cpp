/*
 * Turns the command line into a call of one mode and an exit status. The modes come in as
 * functions, so this code only chooses and reports.
 */
#include "menubar/services/entry.h"

#include <algorithm>

#include "menubar/services/texts.h"

namespace qs::menubar {

int run_entry(const std::vector<std::string>& args, const RunModes& modes, std::ostream& out, std::ostream& err) {
  set_app_texts();
  const auto has = [&](std::string_view flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  // Looked for before the other flags whatever the order: `--check-controllers --render-ui out`
  // renders into `out`.
  if (auto it = std::find(args.begin(), args.end(), "--render-ui"); it != args.end()) {
    if (std::next(it) == args.end()) {
      err << "usage: Quillstone --render-ui <directory>\n" << std::flush;
      return 2;
    }
    return modes.render_ui(*std::next(it));
  }
  if (has("--check-controllers")) return modes.check_controllers();
  if (has("--check-host-contract")) {
    auto checked = modes.check_host_contract();
    if (!checked) {
      err << checked.error().to_string() << "\n" << std::flush;
      // A failed check gives 1, which keeps it apart from the usage error's 2.
      return 1;
    }
    out << "PASS\n" << std::flush;
    return 0;
  }
  return modes.run_app(args);
}

}  // namespace qs::menubar
