// Random values of the SCTP layer (initial TSNs, association ids, state
// cookies), drawn from the operating system's cryptographically secure source
// (base's fill_random), which may be called from any thread.
#pragma once

#include <cstdint>

#include "transport/sctp/bytes.h"

namespace qs::sctp {

uint32_t random_u32();
Bytes random_bytes(size_t n);

}  // namespace qs::sctp
