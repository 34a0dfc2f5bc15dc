// `quillstone-host bench`: lists the displays, captures the chosen one for a
// number of seconds, feeds the pictures to the encoder a session would
// choose, and prints the capture and encode rates, encode times and output
// bitrate, the sound half's Opus rates, and optionally saves the last picture
// as a PNG. Its printed lines are its interface.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "host/capture/context.h"
#include "host/capture/frame.h"
#include "host/cli/cli.h"
#include "host/cli/dispatch.h"
#include "host/encode/encoder.h"

namespace qs::host::cli {

// The sound half: `start` answers whether a system-audio source exists (and
// starts measuring it); `join` waits for the measurement to end. Its outer
// failure is a measurement that ended abnormally, without a result; the
// inner result is the measurement's own: (packets, bytes) or its failure.
struct BenchAudio {
  std::function<bool(std::uint64_t seconds)> start;
  std::function<Result<Result<std::pair<std::uint64_t, std::uint64_t>>>()> join;
};

struct BenchEnv {
  Console* console = nullptr;
  capture::CaptureContext capture;
  encode::EncoderBackends backends;
  BenchAudio audio;  // empty: no system-audio source
};

// start + seconds, held at the latest instant when it does not fit.
Instant deadline_after(Instant start, std::uint64_t seconds);

// The program's: the process's capture context, encoders and console.
BenchEnv default_bench_env();

Result<void> bench(const CliCommand::Bench& options, std::uint32_t display, local::EncoderPreference preference,
                   BenchEnv& env);

// Saves a picture scaled down to at most 1600 pixels wide (by a whole factor)
// as an RGBA PNG; gives the saved size.
Result<capture::PixelSize> save_bench_picture(const capture::CapturedFrame& frame, const std::string& path);

}  // namespace qs::host::cli
