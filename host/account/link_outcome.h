// The outcome of finishing a browser link, as `link finish` answers it.
#pragma once

#include <optional>
#include <string>

namespace qs::host::account {

struct LinkOutcome {
  enum class Kind { linked, ignored, failed };
  Kind kind = Kind::failed;
  std::string device_name;                 // linked
  std::optional<std::string> account_email;  // linked
  std::string reason;                      // failed
  std::string error;                       // failed
};

}  // namespace qs::host::account
