/*
 * Creates a virtual display, puts it at the origin and makes the other displays mirror it, and
 * later reverses all of this. show_virtual creates the display, saves the layout of the others,
 * then waits for the wanted mode, configures it and waits until the switch can be seen. The
 * resulting VirtualShow owns both the display and the saved layout, and goes by move into
 * restore_layout, which the failure path here uses too. Waiting is done by polling with time
 * limits, so these calls block.
 */
#include "host/display/virtual_show.h"

#include <fmt/format.h>

#include <chrono>

#include "base/log.h"
#include "base/numbers.h"

namespace qs::host::display {
namespace {

using namespace std::chrono_literals;

// Four attempts have three pauses between them, so retrying adds at most 1.5 s of sleep.
constexpr int kCreateAttempts = 4;
constexpr auto kCreateRetry = 500ms;
constexpr auto kPoll = 50ms;
constexpr auto kModeWait = 3s;
constexpr auto kSwitchWait = 3s;
constexpr auto kReleaseWait = 3s;
constexpr std::uint32_t kMaxDisplays = 32;

// Must run before configure, or the mirroring recorded here would already point at the virtual
// display. If the displays cannot be listed the result is empty, and configure then sets only the
// mode. A display whose mode cannot be read is still saved, but without a mode to return to.
std::vector<SavedDisplay> save_layout(platform::DisplayConfig& config, std::uint32_t except) {
  std::vector<SavedDisplay> saved;
  auto ids = config.online_displays(kMaxDisplays);
  if (!ids) return saved;
  for (std::uint32_t id : *ids) {
    if (id == except) continue;
    SavedDisplay s;
    if (auto m = current_mode(config, id)) s.mode = *m;
    const auto o = config.origin(id);
    s.x = round_saturating<std::int32_t>(o.x, 0);
    s.y = round_saturating<std::int32_t>(o.y, 0);
    s.id = id;
    s.mirrors = config.mirrors_display(id);
    saved.push_back(s);
  }
  return saved;
}

bool offers(const std::vector<platform::DisplayModeInfo>& modes, std::uint32_t w, std::uint32_t h, std::uint32_t p) {
  for (const auto& m : modes) {
    if (m.width == w && m.height == h && m.pixels == p) return true;
  }
  return false;
}

bool switched(platform::DisplayConfig& config, const VirtualShow& show, std::uint32_t w, std::uint32_t h,
              std::uint32_t p) {
  // Reads the state back from the window server: the mode must match in points and pixels, and
  // each saved display must mirror the new one. With nothing saved, the mode alone decides.
  const auto mode = config.current_mode(show.id);
  if (!mode || mode->width != w || mode->height != h || mode->pixels != p) return false;
  for (const auto& s : show.saved) {
    if (config.mirrors_display(s.id) != show.id) return false;
  }
  return true;
}

// Polls `done` every 50 ms until it holds or `limit` has passed.
template <class F>
bool poll_until(const Waits& waits, Duration limit, F&& done) {
  const Instant deadline = waits.time().now() + limit;
  for (;;) {
    // Tested before the deadline, so the condition is tried at least once, even with a limit of
    // zero, and once more after the last sleep.
    if (done()) return true;
    if (waits.time().now() >= deadline) return false;
    waits.sleep_for(kPoll);
  }
}

Result<void> configure(platform::DisplayConfig& config, const VirtualShow& show,
                       const platform::DisplayModeInfo& mode) {
  int code = 0;
  // Mode, origin and mirrors go into one transaction, and a refused mode or mirror cancels it as a
  // whole, so no half of the arrangement is committed.
  auto tx = config.begin(code);
  if (code != 0 || !tx) return fail(kBeginFailed);
  if (tx->configure_mode(show.id, mode) != 0) {
    tx->cancel();
    return fail("The virtual display rejected the viewer's resolution");
  }
  if (!show.saved.empty()) {
    // The origin's result is not checked: a display that stays beside the
    // others still shows the desktop, only pointer input may be offset.
    (void)tx->configure_origin(show.id, 0, 0);
    for (const auto& s : show.saved) {
      if (tx->configure_mirror(s.id, show.id) != 0) {
        tx->cancel();
        return fail(fmt::format("Display {} cannot mirror the virtual display", s.id));
      }
    }
  }
  if (tx->complete(true) != 0) return fail(kCompleteFailed);
  return {};
}

std::string listed_modes(const std::optional<std::vector<platform::DisplayModeInfo>>& modes) {
  std::string out;
  if (!modes) return out;
  for (const auto& m : *modes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}x{}/{}", m.width, m.height, m.pixels);
  }
  return out;
}

Result<void> show_steps(platform::DisplayConfig& config, const VirtualMode& request, VirtualShow& show,
                        const Waits& waits) {
  const std::uint32_t w = request.width, h = request.height;
  // In 64 bits, then bounded: a request is at most 16384 points wide.
  const std::uint64_t wide = request.hidpi ? std::uint64_t{w} * 2 : w;
  const auto p = static_cast<std::uint32_t>(std::min<std::uint64_t>(wide, 0xFFFFFFFFu));

  std::vector<platform::DisplayModeInfo> modes;
  const bool offered = poll_until(waits, kModeWait, [&] {
    auto listed = config.all_modes(show.id, true);
    if (!listed || !offers(*listed, w, h, p)) return false;
    // Kept only on success, so the list used below is the very one that contained the wanted size.
    modes = std::move(*listed);
    return true;
  });
  if (!offered) {
    const auto current = config.current_mode(show.id);
    QS_WARN("display", "virtual display {}: wanted {}, current {}, listed {}", show.id, request.debug(),
            current ? "Some(" + Mode::from(*current).debug() + ")" : std::string("None"),
            listed_modes(config.all_modes(show.id, true)));
    return fail("The virtual display did not offer the viewer's resolution");
  }
  // Has a value here: offers() has found an entry using the same three comparisons as
  // best_virtual_mode.
  const auto chosen = best_virtual_mode(modes, w, h, p, request.refresh);
  QS_TRY(configure(config, show, modes[*chosen]));
  // A completed configuration is not taken as proof of the switch; it must become visible within
  // the limit, or the caller rolls back.
  if (!poll_until(waits, kSwitchWait, [&] { return switched(config, show, w, h, p); })) {
    return fail("macOS did not switch to the virtual display");
  }
  const auto o = config.origin(show.id);
  if (o.x != 0 || o.y != 0) {
    QS_WARN("display", "virtual display at {},{} instead of the origin; pointer input may be offset", o.x, o.y);
  }
  return {};
}

}  // namespace

const char* creation_status_text(std::int32_t status) {
  switch (status) {
    case 1:
      return "classes missing";
    case 2:
      return "creation refused";
    case 3:
      return "mode refused";
    // Also covers 0, when creation gave no display yet set no status.
    default:
      return "exception";
  }
}

Result<VirtualShow> show_virtual(platform::DisplayConfig& config, const VirtualMode& request, const Waits& waits) {
  const platform::VirtualDisplayRequest create{request.width, request.height, request.hidpi, kVirtualSerial,
                                               request.refresh};
  std::unique_ptr<platform::VirtualDisplayObject> display;
  std::int32_t status = 0;
  for (int attempt = 1; attempt <= kCreateAttempts; ++attempt) {
    // Cleared on each round so that a status left by the previous attempt cannot decide about this
    // one.
    status = 0;
    display = config.create_virtual(create, status);
    // Only status 2 is worth another try; the other failures end the loop at once, and the last
    // attempt does not sleep.
    if (display || status != 2 || attempt == kCreateAttempts) break;
    waits.sleep_for(kCreateRetry);
  }
  if (!display) return fail(fmt::format("macOS did not create a virtual display ({})", creation_status_text(status)));

  VirtualShow show;
  // The id is read while the local pointer still owns the display, and it is needed next to leave
  // that display out of the saved layout.
  show.id = display->id();
  show.display = std::move(display);
  show.saved = save_layout(config, show.id);
  if (auto r = show_steps(config, request, show, waits); !r) {
    // Takes over the display and the saved layout, so show must not be used afterwards. The step's
    // own error is what the caller gets; trouble during the rollback is only logged.
    restore_layout(config, std::move(show), waits);
    return fail(std::move(r).error());
  }
  return show;
}

void restore_layout(platform::DisplayConfig& config, VirtualShow show, const Waits& waits) {
  // 1. End the mirroring in one configuration.
  {
    int code = 0;
    auto tx = config.begin(code);
    if (code != 0 || !tx) {
      // A failure here does not stop the rest: the display must still be released and the layout
      // brought back.
      QS_WARN("display", "could not end mirroring of the virtual display: {}", kBeginFailed);
    } else {
      for (const auto& s : show.saved) (void)tx->configure_mirror(s.id, s.mirrors);
      if (tx->complete(true) != 0) {
        QS_WARN("display", "could not end mirroring of the virtual display: {}", kCompleteFailed);
      }
    }
  }
  // 2. Release the virtual display and wait for it to go.
  const std::uint32_t id = show.id;
  show.display.reset();
  const bool gone = poll_until(waits, kReleaseWait, [&] {
    auto ids = config.online_displays(kMaxDisplays);
    // A failed listing counts as still online, so it cannot end the wait early.
    return ids && std::find(ids->begin(), ids->end(), id) == ids->end();
  });
  if (!gone) QS_WARN("display", "virtual display {} is still online after release", id);

  // 3. Origins and modes back, in one configuration.
  auto restore = [&]() -> Result<bool> {
    int code = 0;
    auto tx = config.begin(code);
    if (code != 0 || !tx) return fail(kBeginFailed);
    // Tracks whether anything differs from the saved state; if nothing does, the transaction is
    // cancelled instead of completed without changes.
    bool configured = false;
    for (const auto& s : show.saved) {
      const auto o = config.origin(s.id);
      // Rounded the same way as in save_layout, so a fraction in the reported origin does not look
      // like a move.
      if (round_saturating<std::int32_t>(o.x, 0) != s.x || round_saturating<std::int32_t>(o.y, 0) != s.y) {
        (void)tx->configure_origin(s.id, s.x, s.y);
        configured = true;
      }
      if (!s.mode) continue;
      const auto now = config.current_mode(s.id);
      // All five fields must agree, including the id and refresh rate. If they do not, the saved
      // mode is searched for in a fresh listing; when it is no longer listed, this display keeps
      // its present mode.
      if (now && Mode::from(*now) == *s.mode) continue;
      auto modes = config.all_modes(s.id, true);
      if (!modes) {
        // Origins already queued for other displays are dropped too, since they share this
        // transaction.
        tx->cancel();
        return fail(kModesUnavailable);
      }
      for (const auto& m : *modes) {
        if (Mode::from(m) == *s.mode) {
          (void)tx->configure_mode(s.id, m);
          configured = true;
          break;
        }
      }
    }
    if (!configured) {
      tx->cancel();
      return false;
    }
    if (tx->complete(true) != 0) return fail(kCompleteFailed);
    return true;
  };
  auto r = restore();
  if (!r) {
    // An error is logged and not returned, as the virtual display is already released. A result of
    // false means nothing had to change and is not logged.
    QS_WARN("display", "could not restore the physical display layout: {}", r.error().to_string());
  } else if (*r) {
    QS_INFO("display", "physical display layout restored");
  }
}

}  // namespace qs::host::display
