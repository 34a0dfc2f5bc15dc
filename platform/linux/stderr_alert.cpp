#include "platform/linux/stderr_alert.h"

#include <unistd.h>

#include <string>

#include "base/files.h"

namespace qs::platform::linux_impl {

void StderrAlert::show(std::string_view text) {
  std::string line(text);
  line += '\n';
  // Nothing is left to tell when standard error is gone.
  (void)write_all(STDERR_FILENO, line);
}

}  // namespace qs::platform::linux_impl
