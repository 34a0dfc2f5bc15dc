// Video encoders behind one interface: `VideoEncoder`, implemented by the
// VideoToolbox hardware encoder (H.265 or H.264) and the OpenH264 software
// encoder; `FallbackEncoder`, which switches a failing hardware encoder to
// the next of its chain once, re-encoding the same picture as a keyframe; and
// `choose_encoder`, which opens the chain for a session or `bench`:
// H.265 in hardware, then H.264 in hardware, then software, as the
// preference, QUILLSTONE_SOFTWARE_ENCODER and allow_hevc permit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "host/capture/frame.h"
#include "host/local/encoder_preference.h"

namespace qs::host::encode {

struct EncoderSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  friend bool operator==(const EncoderSettings&, const EncoderSettings&) = default;
};

struct EncodedFrame {
  std::vector<std::uint8_t> data;  // one access unit, Annex-B (00 00 00 01 before every NAL unit)
  Instant captured_at{};
  std::optional<Instant> submitted_at;  // hardware only
  bool keyframe = false;
};

// Output of one `encode` or `poll`: a frame, or nothing this time.
using Output = Result<std::optional<EncodedFrame>>;

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual std::string name() const = 0;
  virtual bool is_hevc() const = 0;
  virtual EncoderSettings settings() const = 0;
  virtual Output encode(const capture::CapturedFrame& frame, bool force_keyframe) = 0;
  // Never blocks.
  virtual Output poll() = 0;
  virtual bool is_idle() const = 0;
  virtual Result<void> set_bitrate(std::uint32_t kbps) = 0;
  virtual bool is_software() const = 0;
};

using EncoderBox = std::unique_ptr<VideoEncoder>;
using EncoderOpener = std::function<Result<EncoderBox>(const EncoderSettings&)>;

// The error a too large (or odd) picture gets from the software encoder; it
// tells the session to restart with software-sized capture.
Error software_capture_required();
bool is_software_capture_required(const Error& e);

inline constexpr const char* kNoHardwareEncoder =
    "No working hardware encoder. Select Automatic or Software in Advanced settings, or update your graphics "
    "driver.";

// Wraps an encoder with a one-shot replacement for its first failure.
class FallbackEncoder final : public VideoEncoder {
 public:
  FallbackEncoder(EncoderBox current, EncoderOpener next);

  std::string name() const override { return current_->name(); }
  bool is_hevc() const override { return current_->is_hevc(); }
  EncoderSettings settings() const override { return current_->settings(); }
  Output encode(const capture::CapturedFrame& frame, bool force_keyframe) override;
  Output poll() override;
  bool is_idle() const override { return current_->is_idle(); }
  Result<void> set_bitrate(std::uint32_t kbps) override { return current_->set_bitrate(kbps); }
  bool is_software() const override { return current_->is_software(); }

 private:
  EncoderBox current_;
  EncoderOpener next_;  // empty once used
};

// How encoders are opened (tests put their own in).
struct EncoderBackends {
  // A VideoToolbox encoder for H.265 (true) or H.264 (false).
  std::function<Result<EncoderBox>(const EncoderSettings&, bool hevc)> hardware;
  EncoderOpener software;
  // QUILLSTONE_SOFTWARE_ENCODER present.
  bool software_forced = false;
};
// The program's: the VideoToolbox stand-in, OpenH264, the environment.
EncoderBackends default_backends();

Result<EncoderBox> choose_encoder(const EncoderSettings& settings, local::EncoderPreference preference, bool allow_hevc,
                                  const EncoderBackends& backends);
Result<EncoderBox> choose_encoder(const EncoderSettings& settings, local::EncoderPreference preference, bool allow_hevc);

// The encoders `status` lists, in the order the host tries them.
std::vector<std::string> backend_names();

}  // namespace qs::host::encode
