/*
 * Polls controllers on one thread and sends the host their state only when there is something to
 * tell. Each pass reads the pads, drops the ones that have gone, then compares every remaining
 * snapshot with the last one sent. The map of sent states carries this from pass to pass: it holds
 * the slot of each pad, and erasing an entry frees that slot. Session, input switch and window
 * focus are checked in that order before any pad is read.
 */
#include "viewer/media/gamepads.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>
#include <thread>

#include "base/ascii.h"
#include "base/clock_wait.h"
#include "base/escaped.h"
#include "base/log.h"
#include "platform/linux/evdev_game_controllers.h"

namespace qs::viewer::gamepads {
namespace {

constexpr const char* kTarget = "quillstone_client::gamepads";
constexpr auto kPeriod = std::chrono::milliseconds(8);
constexpr auto kRepeat = std::chrono::seconds(1);
constexpr std::uint8_t kSlots = 4;

// Clamped and rounded to two decimals, halves away from zero. A value that
// is not a number reads as 0, so that no NaN goes out in a message.
float tidy(std::optional<double> value, double low, double high, bool negate) {
  double v = value.value_or(0.0);
  if (std::isnan(v)) v = 0.0;
  // NaN has to be replaced before this, since clamp would let it through.
  v = std::clamp(v, low, high);
  if (negate) v = -v;
  return static_cast<float>(std::round(v * 100.0) / 100.0);
}

bool same(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Exact comparison is enough because both sides were already rounded to two decimals, which
    // also hides smaller stick jitter.
    if (!(a[i] == b[i])) return false;  // a NaN never equals
  }
  return true;
}

}  // namespace

Library system_library() {
  return []() -> Result<std::shared_ptr<platform::GameControllers>> {
    auto pads = platform::linux_impl::EvdevGameControllers::open();
    if (!pads) return fail(pads.error());
    return std::shared_ptr<platform::GameControllers>(std::move(*pads));
  };
}

std::pair<std::vector<float>, std::vector<float>> snapshot(const platform::GameControllers& pads,
                                                           platform::PadId id) {
  std::vector<float> b;
  b.reserve(platform::kPadButtons);
  for (std::size_t i = 0; i < platform::kPadButtons; ++i) {
    b.push_back(tidy(pads.button(id, static_cast<platform::PadButton>(i)), 0.0, 1.0, false));
  }
  std::vector<float> a;
  a.reserve(platform::kPadAxes);
  for (std::size_t i = 0; i < platform::kPadAxes; ++i) {
    const auto axis = static_cast<platform::PadAxis>(i);
    const bool y = axis == platform::PadAxis::LeftY || axis == platform::PadAxis::RightY;
    a.push_back(tidy(pads.axis(id, axis), -1.0, 1.0, y));
  }
  return {std::move(b), std::move(a)};
}

bool playstation(std::optional<std::uint16_t> vendor, std::string_view name) {
  if (vendor == 1356) return true;
  const std::string lower = ascii_lowercase(name);
  for (std::string_view word : {"dualshock", "dualsense", "playstation", "ps4", "ps5"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Only the slot is set; buttons and axes keep what a fresh Gamepad holds.
void Poller::send_empty(std::uint8_t slot) {
  protocol::input::Gamepad gp;
  gp.i = slot;
  link_.input(protocol::InputMessage(std::move(gp)));
}

void Poller::pass(Instant now) {
  pads_.pump();

  const bool session = link_.session_running();
  if (session != had_session_) {
    // A session starting or ending forgets all slots, so in a new session each pad counts as new
    // and is sent on the first pass that gets that far.
    sent_.clear();
    had_session_ = session;
  }
  if (!session) return;

  const std::vector<platform::PadId> ids = pads_.connected();
  CONNECTED.store(ids.size());

  if (!link_.controller_input()) {
    // Slots are forgotten here too, so pads are announced afresh once the switch is back on.
    sent_.clear();
    return;
  }

  if (!FOCUSED.load()) {
    // The empty states go out once, on the first pass in the background; the entries stay, so each
    // pad keeps its slot.
    if (!paused_) {
      if (!sent_.empty()) QS_INFO(kTarget, "window in the background: controllers paused");
      for (const auto& [id, entry] : sent_) send_empty(entry.slot);
    }
    paused_ = true;
    return;
  }

  if (paused_) {
    for (auto& [id, entry] : sent_) {
      // Empty vectors never match a full snapshot, which forces a resend after the pause even if
      // nothing moved.
      entry.buttons.clear();
      entry.axes.clear();
    }
  }

  // Departures are handled before arrivals, so a pad connected in the same pass can take over the
  // freed slot.
  for (auto it = sent_.begin(); it != sent_.end();) {
    if (std::find(ids.begin(), ids.end(), it->first) == ids.end()) {
      QS_INFO(kTarget, "controller {} disconnected", it->second.slot + 1);
      send_empty(it->second.slot);
      it = sent_.erase(it);
    } else {
      ++it;
    }
  }

  for (platform::PadId id : ids) {
    auto [b, a] = snapshot(pads_, id);
    auto entry = sent_.find(id);
    std::uint8_t slot = 0;
    if (entry != sent_.end()) {
      slot = entry->second.slot;
      // The time is that of the last send, so an unchanged pad is skipped until a full second has
      // passed since then.
      if (same(entry->second.buttons, b) && same(entry->second.axes, a) && now - entry->second.at < kRepeat) {
        continue;
      }
    } else {
      // The lowest free slot is taken: with 0 and 2 in use, a new pad gets 1.
      std::array<bool, kSlots> used{};
      for (const auto& [other, e] : sent_) used[e.slot] = true;
      auto free = std::find(used.begin(), used.end(), false);
      // A fifth pad gets no entry, so it is tried again on later passes until a slot is free.
      if (free == used.end()) continue;
      slot = static_cast<std::uint8_t>(free - used.begin());
      QS_INFO(kTarget, "controller {}: {}", slot + 1, pads_.name(id));
    }
    protocol::input::Gamepad gp;
    gp.i = slot;
    // Copied, not moved, because the same vectors are stored in the map below.
    gp.b = b;
    gp.a = a;
    if (playstation(pads_.vendor(id), pads_.name(id))) gp.k = "ps";
    link_.input(protocol::InputMessage(std::move(gp)));
    sent_[id] = Sent{std::move(b), std::move(a), now, slot};
  }

  paused_ = false;
}

void run(Link& link, const Library& library, Clock& clock, std::stop_token stop) {
  auto pads = library();
  if (!pads) {
    QS_WARN(kTarget, "controllers unavailable: {}", pads.error().to_string());
    return;
  }
  Poller poller(link, **pads);
  Instant next = clock.now();
  while (!stop.stop_requested()) {
    poller.pass(clock.now());
    next += kPeriod;
    // After a stall, keep the period from now rather than catching up.
    const Instant now = clock.now();
    // A pass that takes 3 ms leaves the next one due at 8 ms; one that takes 20 ms makes it due at
    // 20 ms, dropping the missed ticks.
    if (next < now) next = now;
    block_until(clock, next);
  }
}

void start(std::shared_ptr<Link> link, Library library) {
  try {
    // The detached thread owns its share of the link, so the link outlives the caller's own
    // reference.
    std::thread t([link = std::move(link), library = std::move(library)] {
      ::pthread_setname_np(::pthread_self(), "gamepads");
      escaped::run_reported([&] { run(*link, library, real_clock()); });
    });
    t.detach();
  } catch (const std::system_error& e) {
    QS_WARN(kTarget, "controllers unavailable: {}", e.what());
  }
}

}  // namespace qs::viewer::gamepads
