/*
 * Forwards picture events to the smoothness record; the exchange on FIRST_FRAME lets just one call
 * log the first frame, however many follow.
 */
#include "viewer/macos/shown.h"

#include "base/log.h"
#include "viewer/app/logging.h"
#include "viewer/macos/log_target.h"
#include "viewer/session/smoothness.h"

namespace qs::viewer::macos {

void received(std::uint32_t frame_id) { smoothness::received(frame_id); }

void shown(Instant when, std::uint32_t frame_id) {
  smoothness::shown(when, frame_id);
  if (!logging::FIRST_FRAME.exchange(true)) QS_INFO(kWindowLog, "first frame on screen");
}

}  // namespace qs::viewer::macos
