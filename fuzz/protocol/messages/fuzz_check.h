// The property every fuzz target of the protocol checks: a message that
// read, and holds only finite numbers, reads back equal from its compact
// text and from its printed JSON-value form.
#pragma once

#include <cstdlib>
#include <string>

#include "protocol/fields.h"
#include "protocol/json/wire.h"

namespace qs::protocol::fuzz {

template <class T, class Reader>
void check_reads_back(const T& m, Reader&& read_text) {
  if (!all_finite(m)) return;  // written as null, which does not read back
  auto compact = read_text(to_compact(m));
  if (!compact || !(*compact == m)) std::abort();
  auto printed = read_text(print_value(to_value(m)));
  if (!printed || !(*printed == m)) std::abort();
}

}  // namespace qs::protocol::fuzz
