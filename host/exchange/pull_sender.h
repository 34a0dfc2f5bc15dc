// The pull sender: streams one protocol-2 pull to the viewer as file frames
// and ends it with {"event":"done","sha256":…} (or a cancellation with the
// failure). It runs at most 4 MiB ahead of the viewer's acknowledgements,
// paces itself by the session's pace value (× 50 bytes a second, at most
// 3,125,000), and gives up after 60 s without a new acknowledgement.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/async.h"
#include "host/exchange/state.h"

namespace qs::host::exchange {

inline constexpr std::uint64_t kPullWindow = 4194304;
inline constexpr auto kPullStall = std::chrono::seconds(60);
inline constexpr auto kPullWindowPoll = std::chrono::milliseconds(10);
inline constexpr std::uint64_t kMaxPullRate = 3125000;

// Bytes a second for a pace value.
std::uint64_t pull_rate(std::uint32_t pace);

namespace exchange_v2 {

// Sends `pull` on `channel`. `stop` set (with the task's cancellation)
// ends it at its next wait without a word; otherwise, when it ends, the
// acknowledged offset becomes 2^64 − 1.
Task<void> pull_sender(PendingPull pull, std::shared_ptr<std::atomic<std::uint64_t>> acknowledged,
                       std::shared_ptr<std::atomic<std::uint64_t>> sent, std::shared_ptr<ExchangeChannel> channel,
                       SessionValues session, std::shared_ptr<std::atomic<bool>> stop, Clock& clock);

}  // namespace exchange_v2
}  // namespace qs::host::exchange
