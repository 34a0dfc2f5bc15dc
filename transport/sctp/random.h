// Random values of the SCTP layer (initial TSNs, association ids, state
// cookies), drawn from the operating system's cryptographically secure source
// (base's fill_random), which may be called from any thread.
#pragma once

#include <cstdint>

#include "transport/sctp/bytes.h"

namespace qs::sctp {

uint32_t random_u32();
Bytes random_bytes(size_t n);

// Replaces the source for deterministic tests and fuzzing; nullptr restores
// the secure source. Never called by the programs.
void set_random_override_for_testing(void (*fill)(uint8_t* out, size_t n));

}  // namespace qs::sctp
