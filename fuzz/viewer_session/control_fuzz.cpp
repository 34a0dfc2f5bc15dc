// The control task's state on arbitrary host bytes. Input: records of
// [op:8][time step in ms:8][length:8][bytes]; op % 4: 0 a host message,
// 1 the tick, 2 the channel opening, 3 a queued message read from the bytes.
// No crash; the round trip stays within the largest sample kept (2000 ms);
// the host's limit is never below 500 kbit/s once set; the selection names
// a listed monitor, or all of them only with more than one, and is none
// only for an empty list; every message to send is well formed.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "viewer/session/control_task.h"

using namespace qs::viewer;
using namespace qs::viewer::session;

namespace {

void check_sent(const qs::protocol::ControlMessage& m) {
  std::string text;
  m.serialize(text);
  if (!qs::protocol::ControlMessage::from_json_bytes(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Options options;
  options.hevc = size > 0 && (data[0] & 1);
  options.non_mac_host = size > 0 && (data[0] & 2);
  auto quality = std::make_shared<QualityShared>(options, 60, 1080);
  auto rtt = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto age = std::make_shared<std::atomic<std::uint32_t>>(kUnknownCell);
  ControlState state(quality, options, rtt, age);
  double now = 0;
  size_t pos = 1;
  while (pos + 3 <= size) {
    const uint8_t op = data[pos];
    now += data[pos + 1] * 37.0;
    const size_t n = std::min<size_t>(data[pos + 2], size - pos - 3);
    const std::string_view bytes(reinterpret_cast<const char*>(data + pos + 3), n);
    pos += 3 + n;
    switch (op % 4) {
      case 0: {
        auto read = state.on_message(bytes, now);
        for (const auto& m : read.replies) check_sent(m);
        break;
      }
      case 1:
        if (auto ping = state.on_tick(now)) {
          check_sent(*ping);
          if (op & 4) state.ping_sent(now);
        }
        break;
      case 2:
        if (!state.open())
          for (const auto& m : state.on_open()) check_sent(m);
        break;
      default:
        if (auto m = qs::protocol::ControlMessage::from_json_bytes(bytes))
          if (auto out = state.on_queued(std::move(*m))) check_sent(*out);
        break;
    }
    if (rtt->load() > 20000) std::abort();
    if (quality->host_max_kbps.load() < 500) std::abort();
    std::lock_guard lock(quality->monitor_lock);
    const auto& list = quality->monitors;
    const auto& sel = quality->selection;
    if (!list.empty()) {
      if (!sel) std::abort();
      if (sel->is_all()) {
        if (list.size() < 2) std::abort();
      } else {
        bool listed = false;
        for (const auto& m : list) listed = listed || m.index == *sel->monitor;
        if (!listed) std::abort();
      }
    }
  }
  return 0;
}
