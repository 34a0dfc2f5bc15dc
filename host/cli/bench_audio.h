// The sound half of `bench`: captured sound runs through the Opus encoder for
// the measuring time, counting the packets and bytes it makes.
#pragma once

#include <cstdint>
#include <utility>

#include "base/async.h"
#include "base/clock.h"
#include "base/result.h"
#include "host/audio/capture.h"
#include "host/cli/bench.h"

namespace qs::host::cli {

using AudioTally = std::pair<std::uint64_t, std::uint64_t>;  // packets, bytes

// Encodes what `source` captures until `seconds` have passed on `clock` or
// the queue ends; releasing the source at the end stops the capture.
Task<Result<AudioTally>> bench_audio(audio::AudioCapture source, std::uint64_t seconds, Clock& clock);

// The bench's sound half over `audio::start_capture`: `start` answers whether
// a source exists and starts measuring it on a thread of its own; `join`
// waits for the tally.
BenchAudio system_bench_audio(audio::AudioContext ctx);

}  // namespace qs::host::cli
