// Arbitrary message sequences on the viewer's `input` and `motion-v1`
// channels through the session's readers and the shared motion tracker: no
// crash, no undefined behaviour, and whatever reaches the input thread is
// within the limits (events checked, absolute moves inside the picture,
// relative moves finite).
//
// Input: records of [channel byte][length byte][payload]; an even channel
// byte is `input`, an odd one `motion-v1`.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/session/input_channels.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qs::protocol::InputMessage;
  qs::host::session::MotionTracker tracker;
  qs::host::session::InputCounters counters;
  const qs::host::session::EventSink check = [](InputMessage e) {
    if (!qs::host::session::event_in_limits(e)) std::abort();
    if (auto* mm = std::get_if<InputMessage::MouseMove>(&e))
      if (!(mm->x >= 0 && mm->x <= 1 && mm->y >= 0 && mm->y <= 1)) std::abort();
    if (auto* mr = std::get_if<InputMessage::MouseRelative>(&e))
      if (!std::isfinite(mr->dx) || !std::isfinite(mr->dy)) std::abort();
  };
  std::size_t i = 0;
  while (i + 2 <= size) {
    const bool motion_channel = data[i] & 1;
    const std::size_t n = std::min<std::size_t>(data[i + 1], size - i - 2);
    const std::string_view bytes(reinterpret_cast<const char*>(data + i + 2), n);
    i += 2 + n;
    if (motion_channel)
      qs::host::session::take_motion_message(tracker, counters, bytes, check);
    else
      (void)qs::host::session::take_input_message(tracker, counters, bytes, check);
  }
  return 0;
}
