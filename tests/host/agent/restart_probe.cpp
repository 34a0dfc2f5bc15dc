// A stand-in agent for the self-restart tests: restarts itself at once, and
// as the replacement writes what it was started with.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "base/log.h"
#include "host/agent/memory.h"

int main(int argc, char** argv) {
  if (const char* replacing = std::getenv("QUILLSTONE_REPLACING")) {
    const char* out = std::getenv("QS_PROBE_OUT");
    if (!out) return 3;
    std::ofstream f(std::string(out) + ".tmp");
    f << "replacing=" << replacing << "\n";
    f << "limit=" << (std::getenv("QUILLSTONE_MEMORY_LIMIT_MB") ? "set" : "unset") << "\n";
    f << "stdin_null=" << (::isatty(0) ? "no" : "yes") << "\n";
    for (int i = 1; i < argc; ++i) f << "arg=" << argv[i] << "\n";
    f.close();
    std::rename((std::string(out) + ".tmp").c_str(), out);
    return 0;
  }
  (void)qs::log::install(std::make_shared<qs::log::FdSink>(2, false), qs::log::Filter(qs::log::Level::info),
                         qs::log::LineStyle{.time = false});
  qs::host::agent::memory::restart_host();
}
