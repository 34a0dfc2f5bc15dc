// The wire types that qs-wire knows by name.
#pragma once

#include <span>

#include "protocol/json/registry.h"

namespace qs::tools::wire {

std::span<const protocol::WireType> wire_types();

}  // namespace qs::tools::wire
