/*
 * Samples the system pointer and judges whether it counts as visible. A sample first settles
 * visibility and stores it with its time in one atomic stamp, then takes the image from the cache
 * or draws, encodes and hashes it. The input thread shares its key, button and movement signals
 * and asks for visibility, which a recent stamp answers without querying the pointer source.
 * Visibility state and image cache have separate mutexes, neither held while an image is drawn.
 */
#include "host/capture/cursor.h"

#include <cmath>
#include <mutex>

#include "base/log.h"
#include "base/numbers.h"
#include "host/capture/png.h"
#include "host/input/window_server.h"
#include "platform/linux/x11_screen.h"

namespace qs::host::capture {
namespace {

constexpr std::uint64_t kHiddenBit = std::uint64_t{1} << 63;

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
                v3 = 0x7465646279746573ull;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void block(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// The added 1 keeps 0 free to mean none: 250 ms after the base gives 251, and a clock reading
// before the base gives 1.
std::uint64_t ms_since(Instant base, Instant now) {
  if (now < base) return 1;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - base).count()) + 1;
}

}  // namespace

std::uint64_t image_id(const std::vector<std::uint8_t>& png) {
  std::vector<std::uint8_t> msg(8);
  const std::uint64_t len = png.size();
  for (int i = 0; i < 8; ++i) msg[i] = static_cast<std::uint8_t>(len >> (8 * i));
  msg.insert(msg.end(), png.begin(), png.end());
  SipState s;  // keys 0: the initial constants stand as they are
  const std::size_t whole = msg.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= std::uint64_t{msg[i + k]} << (8 * k);
    s.block(m);
  }
  // The last word holds the leftover bytes, at most seven, below the message length modulo 256,
  // which counts the 8-byte prefix too: a 13-byte PNG makes a 21-byte message, so two whole words,
  // five leftover bytes and a top byte of 21.
  std::uint64_t last = static_cast<std::uint64_t>(msg.size() & 0xFF) << 56;
  for (std::size_t k = 0; whole + k < msg.size(); ++k) last |= std::uint64_t{msg[whole + k]} << (8 * k);
  s.block(last);
  s.v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

namespace {

std::shared_ptr<InputActivity> activity_from(Instant base) {
  auto a = std::make_shared<InputActivity>();
  a->start = base;
  return a;
}

}  // namespace

// `activity_` is built from `input_base_`, so that member must stay declared before it.
CursorState::CursorState(platform::CursorSource& source, Clock& clock)
    : source_(source),
      clock_(clock),
      input_base_(clock.now()),
      cursor_base_(clock.now()),
      activity_(activity_from(input_base_)) {}

std::optional<platform::PointerLocation> CursorState::location() { return source_.location(); }

std::uint64_t CursorState::input_now() const { return ms_since(input_base_, clock_.now()); }

// Settles the cause when the pointer turns hidden and keeps it until the pointer is reported
// visible or the state is reset; calls in between only weigh newer input against it.
bool CursorState::note_cursor_visible(bool system_visible) {
  std::lock_guard lock(visibility_mutex_);
  if (system_visible) {
    previous_ = Seen::visible;
    cause_ = Cause::none;
    keep_visible_ = false;
    return true;
  }
  const std::uint64_t now = input_now();
  const std::uint64_t key = activity_->key_down_ms.load();
  const std::uint64_t move = activity_->pointer_activity_ms.load();
  const bool secondary = activity_->right_button_held.load();
  if (previous_ != Seen::hidden) {
    // A key counts as recent up to and including 1500 ms: pressed at 1000 it is recent at 2500,
    // not at 2501. The input thread may write a key time later than `now`; that counts as age 0,
    // as the unsigned difference would wrap.
    const bool recent_key = key != 0 && (now > key ? now - key : 0) <= 1500;
    if (recent_key && !activity_->button_held.load()) {
      cause_ = Cause::typing;
    } else {
      // From `unknown` no change from visible was seen, so the hiding is not put down to an
      // application.
      cause_ = previous_ == Seen::visible ? Cause::application : Cause::none;
    }
    keep_visible_ = false;
    previous_ = Seen::hidden;
  }
  // With no known cause, recorded movement makes the pointer count as visible unless the right
  // button is held.
  if (move != 0 && cause_ == Cause::none && !secondary) {
    keep_visible_ = true;
    return true;
  }
  if (secondary) return false;
  switch (cause_) {
    case Cause::application:
      return false;
    case Cause::typing:
      // Both times are read anew on each call: a key at 1000 and a move at 1200 show the pointer,
      // and a further key at 1300 hides it again. Equal times keep it hidden.
      return move > key;
    case Cause::none:
      return keep_visible_;
  }
  return false;
}

void CursorState::reset_visibility() {
  activity_->pointer_activity_ms = 0;
  activity_->key_down_ms = 0;
  activity_->button_held = false;
  activity_->right_button_held = false;
  std::lock_guard lock(visibility_mutex_);
  previous_ = Seen::unknown;
  cause_ = Cause::none;
  keep_visible_ = false;
}

bool CursorState::pointer_visible() {
  const std::uint64_t stamp = stamp_.load();
  if (stamp != 0) {
    const std::uint64_t at = stamp & ~kHiddenBit;
    const std::uint64_t now = ms_since(cursor_base_, clock_.now());
    // A stamp up to 50 ms old answers: one taken at 101 serves until 151. After that the pointer
    // source is asked, and the stamp is left as it was.
    if (now >= at && now - at <= 50) return (stamp & kHiddenBit) == 0;
  }
  input::warn_no_pointer_flags();
  return note_cursor_visible(source_.is_visible());
}

std::optional<CursorState::Drawn> CursorState::draw() {
  auto img = source_.current_image();
  if (!img || img->pixel_width == 0 || img->pixel_height == 0) return std::nullopt;
  if (img->rgba.size() < static_cast<std::size_t>(img->pixel_width) * img->pixel_height * 4) return std::nullopt;
  const auto pw = round_checked<std::uint32_t>(2 * img->width);
  const auto ph = round_checked<std::uint32_t>(2 * img->height);
  if (!pw || !ph || *pw < 1 || *pw > 512 || *ph < 1 || *ph > 512) return std::nullopt;
  // Draw the image into a bitmap of twice its point size (nearest pixel).
  std::vector<std::uint8_t> bitmap(static_cast<std::size_t>(*pw) * *ph * 4);
  for (std::uint32_t y = 0; y < *ph; ++y) {
    // The product is formed in 64 bits so that it cannot overflow, and as y < *ph the result stays
    // inside the source: 48 rows drawn as 32 map row 31 to 46.
    const std::uint32_t sy = static_cast<std::uint32_t>(static_cast<std::uint64_t>(y) * img->pixel_height / *ph);
    for (std::uint32_t x = 0; x < *pw; ++x) {
      const std::uint32_t sx = static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * img->pixel_width / *pw);
      const std::uint8_t* s = &img->rgba[(static_cast<std::size_t>(sy) * img->pixel_width + sx) * 4];
      std::copy(s, s + 4, &bitmap[(static_cast<std::size_t>(y) * *pw + x) * 4]);
    }
  }
  auto png = capture::encode_png(*pw, *ph, bitmap.data());
  if (!png) return std::nullopt;
  return Drawn{std::move(*png), img->hot_x, img->hot_y, img->width, img->height};
}

std::optional<CursorSample> CursorState::sample_job(std::optional<std::uint64_t> last_id) {
  input::warn_no_pointer_flags();
  CursorSample out;
  out.visible = note_cursor_visible(source_.is_visible());
  std::uint64_t stamp = ms_since(cursor_base_, clock_.now()) & ~kHiddenBit;
  if (!out.visible) stamp |= kHiddenBit;
  stamp_.store(stamp);

  // The seed is read before drawing. Should the cursor change in between, the new picture is filed
  // under the old seed and the next sample draws again; with the seed read afterwards, an old
  // picture could stay cached under the new one.
  const std::optional<std::uint32_t> seed = source_.seed();
  bool from_cache = false;
  if (seed) {
    std::lock_guard lock(cache_mutex_);
    if (cache_ && cache_->seed == *seed) {
      out.png = cache_->png;
      out.hot_x = cache_->hot_x;
      out.hot_y = cache_->hot_y;
      out.width = cache_->width;
      out.height = cache_->height;
      out.id = cache_->id;
      from_cache = true;
    }
  }
  if (!from_cache) {
    auto drawn = draw();
    if (!drawn) return std::nullopt;
    out.id = image_id(drawn->png);
    out.hot_x = drawn->hot_x;
    out.hot_y = drawn->hot_y;
    out.width = drawn->width;
    out.height = drawn->height;
    if (seed) {
      std::lock_guard lock(cache_mutex_);
      cache_ = Cache{*seed, drawn->png, drawn->hot_x, drawn->hot_y, drawn->width, drawn->height, out.id};
    }
    out.png = std::move(drawn->png);
  }
  // Only the PNG is left out; visibility, hot spot and size still reach the caller.
  if (last_id && *last_id == out.id) out.png.reset();
  return out;
}

void link_input_thread(input::InputServices& services, CursorState& state) {
  services.cursor = state.input_signals();
  services.env.cursor_visible = [&state] { return state.pointer_visible(); };
}

// Built on first use, so both base instants date from that call.
CursorState& process_state() {
  static CursorState state(platform::linux_impl::x11_screen(), real_clock());
  return state;
}

std::optional<CursorSample> sample_job(std::optional<std::uint64_t> last_id) {
  return process_state().sample_job(last_id);
}
void reset_visibility() { process_state().reset_visibility(); }
bool pointer_visible() { return process_state().pointer_visible(); }
std::optional<platform::PointerLocation> pointer_location_job() { return process_state().location(); }

}  // namespace qs::host::capture
