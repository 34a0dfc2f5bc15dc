// The window's sink, in its least form: every access unit goes, under its
// media timestamp as frame id, to the window path's decoder (frame_decode.h),
// everything else to the window behind it. When the decoder answers that it
// decoded nothing the running session's `keyframe_wanted` is raised; when
// no format can be made from the H.265 parameter sets the session is
// switched to H.264 once (`codec_locked`), and the switch is reported as
// `CodecFallback`. A sample the display layer took counts as received and
// shown at once; the end of the session stops the paced presentation.
// The host's cursor messages reach the window shell: its image and
// visibility (`cursor`) and whether the host paints its pointer into the
// picture (`stream-config`); the session's end and a failed connection show
// the local cursor again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/window_shell.h"
#include "viewer/macos/presentation.h"
#include "viewer/session/sink.h"
#include "viewer/session/state.h"

namespace qs::viewer::macos {

inline constexpr std::string_view kHevcFallbackText = "H.265 does not decode on this computer; asking the host for H.264";

class WindowSink final : public Sink {
 public:
  // The running session's controller, none while no session runs.
  using ControllerOf = std::function<std::optional<Controller>()>;

  // `window` takes everything but the frames; null = nowhere. The
  // presentation (none without a window) and the window shell (none: no
  // cursor) must outlive the sink.
  WindowSink(ControllerOf controller, std::shared_ptr<Sink> window, Presentation* presentation = nullptr,
             platform::WindowShell* shell = nullptr);

  void frame(Frame frame) override;
  void audio(SharedBytes payload, std::uint16_t lost) override;
  void status(Status status) override;
  void control(const protocol::ControlMessage& message) override;
  void connect_failed(std::string_view reason) override;

  // What the decoder answered for the last frame (video_decode.h).
  int last_answer() const { return last_answer_.load(); }

 private:
  // The decoder refused `answer`: asks for a keyframe and, for H.265 that
  // cannot decode here, for H.264 (once per session).
  void refused(int answer);
  // The local cursor shown again over the picture (the host's image stays).
  void show_local_cursor();

  ControllerOf controller_;
  std::shared_ptr<Sink> window_;
  Presentation* const presentation_;
  platform::WindowShell* const shell_;
  std::atomic<int> last_answer_{0};
};

// The host's pointer messages applied to the window: `cursor` (its image
// decoded from strict Base64) and `stream-config`'s local cursor. False for
// any other message.
bool apply_host_cursor(platform::WindowShell& shell, const protocol::ControlMessage& message);

}  // namespace qs::viewer::macos
