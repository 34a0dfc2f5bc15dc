/*
 * Opens the encoder a session will use and swaps it for the next one when it fails while running.
 * A chain is built by nesting: the H.265 encoder sits in a FallbackEncoder whose opener is
 * open_h264_step, and that step may return another FallbackEncoder leading to software. Failures
 * to open are handled by the choosing functions, failures during encoding by the wrapper. A
 * replacement is opened at the moment it is needed, not in advance.
 */
#include "host/encode/encoder.h"

#include <cstdlib>

#include "base/env.h"
#include "base/log.h"
#include "host/encode/openh264_encoder.h"
#include "host/encode/videotoolbox_encoder.h"

namespace qs::host::encode {
namespace {
constexpr std::string_view kTarget = "quillstone_host::encode";
constexpr const char* kSoftwareCaptureRequired = "software encoding needs a smaller capture";
}  // namespace

Error software_capture_required() { return Error(kSoftwareCaptureRequired); }
// Matches the exact text with no causes, so an error that merely carries this one among its causes
// does not count.
bool is_software_capture_required(const Error& e) { return e.text() == kSoftwareCaptureRequired && e.causes().empty(); }

FallbackEncoder::FallbackEncoder(EncoderBox current, EncoderOpener next)
    : current_(std::move(current)), next_(std::move(next)) {}

Output FallbackEncoder::encode(const capture::CapturedFrame& frame, bool force_keyframe) {
  Output out = current_->encode(frame, force_keyframe);
  if (out || !next_) return out;
  QS_WARN(kTarget, "{} failed during encoding ({}); switching encoder", current_->name(), out.error().to_string());
  // Emptying next_ before the opener runs makes the switch one-shot even if opening fails: the old
  // encoder then stays in place and its later errors go straight to the caller.
  EncoderOpener next = std::exchange(next_, nullptr);
  auto replacement = next(current_->settings());
  if (!replacement) return fail(std::move(replacement).error());
  current_ = std::move(*replacement);
  // The replacement has not seen the earlier pictures, so this one must be a keyframe. If it is
  // itself a FallbackEncoder, it can switch again within this same call, from H.265 through H.264
  // to software.
  return current_->encode(frame, true);
}

Output FallbackEncoder::poll() {
  Output out = current_->poll();
  if (out || !next_) return out;
  QS_WARN(kTarget, "{} failed while draining ({}); switching encoder", current_->name(), out.error().to_string());
  EncoderOpener next = std::exchange(next_, nullptr);
  auto replacement = next(current_->settings());
  if (!replacement) return fail(std::move(replacement).error());
  current_ = std::move(*replacement);
  return out;
}

EncoderBackends default_backends() {
  EncoderBackends b;
  b.hardware = [](const EncoderSettings& s, bool hevc) -> Result<EncoderBox> {
    auto e = VideoToolboxEncoder::create(s, hevc);
    if (!e) return fail(std::move(e).error());
    return EncoderBox(std::move(*e));
  };
  b.software = [](const EncoderSettings& s) -> Result<EncoderBox> {
    auto e = open_software_encoder(s);
    if (!e) return fail(std::move(e).error());
    return EncoderBox(std::move(*e));
  };
  b.software_forced = env_present("QUILLSTONE_SOFTWARE_ENCODER");
  return b;
}

namespace {

Result<EncoderBox> open_h264_step(const EncoderSettings& settings, local::EncoderPreference preference,
                                  const EncoderBackends& b) {
  auto h264 = b.hardware(settings, false);
  if (h264) {
    QS_INFO(kTarget, "using {}", (*h264)->name());
    // Under the Hardware preference the encoder goes out unwrapped, so a later failure reaches the
    // caller instead of turning to software.
    if (preference == local::EncoderPreference::Hardware) return std::move(*h264);
    return EncoderBox(std::make_unique<FallbackEncoder>(std::move(*h264), b.software));
  }
  QS_WARN(kTarget, "VideoToolbox unavailable ({}); falling back to software", h264.error().to_string());
  if (preference == local::EncoderPreference::Hardware) return fail(kNoHardwareEncoder);
  return b.software(settings);
}

}  // namespace

Result<EncoderBox> choose_encoder(const EncoderSettings& settings, local::EncoderPreference preference, bool allow_hevc,
                                  const EncoderBackends& b) {
  if (preference == local::EncoderPreference::Software) return b.software(settings);
  if (b.software_forced) {
    if (preference == local::EncoderPreference::Hardware) return fail(kNoHardwareEncoder);
    return b.software(settings);
  }
  if (allow_hevc) {
    auto hevc = b.hardware(settings, true);
    if (hevc) {
      QS_INFO(kTarget, "using {}", (*hevc)->name());
      // Captures b by value, because the opener runs after this call has returned, when the
      // caller's backends (a temporary in the overload below) may be gone.
      EncoderOpener next = [preference, b](const EncoderSettings& s) { return open_h264_step(s, preference, b); };
      return EncoderBox(std::make_unique<FallbackEncoder>(std::move(*hevc), std::move(next)));
    }
    QS_WARN(kTarget, "VideoToolbox H.265 unavailable ({}); using H.264", hevc.error().to_string());
  }
  return open_h264_step(settings, preference, b);
}

Result<EncoderBox> choose_encoder(const EncoderSettings& settings, local::EncoderPreference preference, bool allow_hevc) {
  return choose_encoder(settings, preference, allow_hevc, default_backends());
}

std::vector<std::string> backend_names() {
  return {"VideoToolbox H.265 (hardware)", "VideoToolbox (hardware)", "OpenH264 (software)"};
}

}  // namespace qs::host::encode
