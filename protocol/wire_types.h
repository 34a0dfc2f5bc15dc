// The session protocol's types by name, for tools that read a captured
// message by hand (qs-wire).
#pragma once

#include <span>

#include "protocol/json/registry.h"

namespace qs::protocol {

std::span<const WireType> wire_types();

}  // namespace qs::protocol
