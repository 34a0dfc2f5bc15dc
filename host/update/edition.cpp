#include "host/update/edition.h"

namespace qs::edition {

bool current() {
  static const bool store = false;
  return store;
}

std::string_view word() { return current() ? "microsoft-store" : "direct"; }

}  // namespace qs::edition
