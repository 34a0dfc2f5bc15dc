// Installs the host's log sink the way a command would ("background", "json",
// "console" or "helper" as the first argument) and logs one event per level.
#include <string>

#include "base/log.h"
#include "host/cli/logging.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "console";
  if (mode == "helper") {
    qs::host::cli::install_helper();
  } else {
    qs::host::cli::install(mode == "background", mode == "json");
  }
  constexpr std::string_view target = "quillstone_host::agent";
  QS_ERROR(target, "e {}", 1);
  QS_WARN(target, "w");
  QS_INFO(target, "i");
  QS_DEBUG(target, "d");
  QS_TRACE(target, "t");
  QS_WARN("transport::ice::agent", "ice warning");
  qs::log::Field f = qs::log::field("viewer", std::string_view("Ann \"A\""));
  qs::log::emit(qs::log::Level::info, target, "with field", {&f, 1});
  return 0;
}
