// The decode self-test (`quillstone-client --selftest-decode FILE`): a
// recorded Annex B stream goes through the same decoding paths a session
// window uses, without a window and without a network. H.264 is decoded
// twice, once by the synchronous self-test session and once by the window
// path; H.265 by the window path only. One summary line goes to standard
// output; the result says whether every access unit came out.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>

#include "base/result.h"

namespace qs::viewer::macos {

// The largest stream file the self-test reads into memory.
inline constexpr std::uint64_t kSelftestMaxBytes = 1024ull * 1024ull * 1024ull;

// What the self-test waits with and writes to; tests pass their own.
struct SelftestIo {
  std::ostream* out = nullptr;  // standard output when null
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// True when `path` names an H.265 stream: an extension of exactly four
// characters that is "h265" or "hevc" in any letter case.
bool is_hevc_stream_path(const std::string& path);

Result<void> selftest_decode(const std::string& path, const SelftestIo& io = {});

}  // namespace qs::viewer::macos
