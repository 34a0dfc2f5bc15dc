/*
 * Captures a rectangle of the X11 root window as a stream of pictures, and answers queries about
 * monitors, the cursor image and the pointer. The queries share one connection, opened on first
 * need and used under the screen's mutex. A stream opens a connection of its own in start() and
 * uses it from a worker thread, so a slow grab does not hold up the queries. For a picture, the
 * worker reads the pixels, blends in the cursor if asked, scales and converts into a new buffer,
 * and hands that to the output handler. Stopping joins the worker before the connection and the
 * other members go away.
 */
#include "platform/linux/x11_screen.h"

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/numbers.h"

namespace qs::platform::linux_impl {

// Owns the xcb connection. `screen` points into setup data that belongs to that connection, so it
// must not outlive it.
struct X11Screen::Connection {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  bool randr = false;
  bool xfixes = false;
  bool shm = false;

  ~Connection() {
    if (c) xcb_disconnect(c);
  }
};

namespace {

Result<std::unique_ptr<X11Screen::Connection>> open_connection(const std::string& name) {
  const char* display = name.empty() ? std::getenv("DISPLAY") : name.c_str();
  if (!display || !*display) return fail("no X display: DISPLAY is not set");
  auto conn = std::make_unique<X11Screen::Connection>();
  int screen_no = 0;
  conn->c = xcb_connect(display, &screen_no);
  // xcb_connect reports failure through a connection object in an error state, which still has to
  // be disconnected; the owner does that on this return and the later ones.
  if (!conn->c || xcb_connection_has_error(conn->c)) {
    return fail(std::string("cannot open X display ") + display);
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn->c));
  // The display name can select a screen by number. Running out of roots before reaching it leaves
  // `rem` at 0, which the next line turns into an error.
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail(std::string("X display ") + display + " has no such screen");
  conn->screen = it.data;

  auto rv = xcb_randr_query_version_reply(conn->c, xcb_randr_query_version(conn->c, 1, 5), nullptr);
  // The monitor list request came with RandR 1.5, so a server that answers 1.4 counts as having no
  // RandR here and monitors() uses the whole root window.
  conn->randr = rv && (rv->major_version > 1 || rv->minor_version >= 5);
  std::free(rv);
  auto fv = xcb_xfixes_query_version_reply(conn->c, xcb_xfixes_query_version(conn->c, 4, 0), nullptr);
  conn->xfixes = fv != nullptr;
  std::free(fv);
  auto sv = xcb_shm_query_version_reply(conn->c, xcb_shm_query_version(conn->c), nullptr);
  conn->shm = sv != nullptr;
  std::free(sv);
  return conn;
}

// ---- the stream ---------------------------------------------------------------

class X11Stream final : public Stream {
 public:
  X11Stream(std::string display_name, ShareableDisplay display, StreamConfiguration config, StreamStopped delegate)
      : name_(std::move(display_name)), display_(display), config_(config), delegate_(std::move(delegate)) {}
  // The worker uses the connection, mutex and handler held here, so it has to be joined before the
  // members are destroyed.
  ~X11Stream() override { stop(); }

  // Holds one handler: a second call replaces the first. The worker takes a copy for each picture,
  // so a change made while running applies from the next copy on.
  Result<void> add_output(StreamOutput handler, const std::string&) override {
    std::lock_guard lock(mutex_);
    output_ = std::move(handler);
    return {};
  }

  Result<void> start() override {
    auto conn = open_connection(name_);
    if (!conn) return fail(conn.error());
    conn_ = std::move(*conn);
    if (config_.width == 0 || config_.height == 0) return fail("the stream has no size");
    // Set before the thread starts, because the worker leaves its loop as soon as it sees false.
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return {};
  }

  // Clears the flag under the mutex so that the worker cannot miss the wake between testing it and
  // going to sleep. The join happens after the lock is released, since the worker needs the mutex
  // to get out of its wait. When a failed read has already ended the worker, `running_` is still
  // true, so the thread is joined here all the same.
  void stop() override {
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
      running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // The interval between pictures: the configured minimum, at most 60 a
  // second (X11 tells nothing about changes, so the picture is read each time).
  std::chrono::nanoseconds interval() const {
    const double ts = config_.min_interval_timescale > 0 ? config_.min_interval_timescale : 60;
    const double v = config_.min_interval_value > 0 ? static_cast<double>(config_.min_interval_value) : 1.0;
    // A value of 1 over a timescale of 30 gives 1/30 s, about 33.3 ms; 1 over 120 is raised to
    // 1/60 s. The upper bound is one hour.
    const double secs = std::min(std::max(v / ts, 1.0 / 60.0), 3600.0);
    return std::chrono::nanoseconds(round_saturating<std::int64_t>(secs * 1e9));
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "qs-capture");
    // Lives on the worker's stack, so its shared memory is detached while the connection is still
    // open.
    Grabber grab(conn_.get(), display_);
    SwsContext* sws = nullptr;
    auto next = std::chrono::steady_clock::now();
    std::string failure;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // The first deadline is the present, so the first picture is taken at once. After that
        // this sleeps until the deadline or until stop() wakes it.
        wake_.wait_until(lock, next, [&] { return !running_; });
        if (!running_) break;
      }
      // Counts from the previous deadline rather than from now, so the time spent on a picture
      // does not add to the interval.
      next += interval();
      // After a slow picture, missed deadlines are dropped instead of being made up in a burst:
      // with a 16 ms interval and a 50 ms grab, the next picture starts at once and the schedule
      // goes on from there.
      if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
      // Taken before the read, so the sample carries the time the grab began, not the time the
      // conversion ended.
      const std::uint64_t ticks = monotonic_ticks();
      const std::uint8_t* pixels = grab.read(&failure);
      if (!pixels) break;
      if (config_.shows_cursor) grab.draw_cursor();
      auto out = PixelBuffer::create(config_.width, config_.height, config_.pixel_format);
      // Without a buffer this picture is skipped and the stream carries on at the next deadline,
      // whereas a failed read ends it.
      if (!out) continue;
      sws = convert(sws, grab, *out);
      SampleBuffer sample;
      sample.status = static_cast<int>(FrameStatus::complete);
      sample.display_time = ticks;
      sample.image = std::move(out);
      StreamOutput handler;
      {
        std::lock_guard lock(mutex_);
        // Copied under the mutex and called outside it, so a long-running handler does not block
        // add_output() or the flag change in stop().
        handler = output_;
      }
      if (handler) handler(sample, OutputType::screen);
    }
    sws_freeContext(sws);
    // Runs on the worker thread. A normal stop leaves `failure` empty, so the delegate hears of
    // failed reads alone.
    if (!failure.empty() && delegate_) delegate_(failure);
  }

  // Reads the display's rectangle of the root window, through a shared memory segment if one can
  // be set up and otherwise by having the pixels sent over the connection. A null `shm` selects
  // the second way.
  struct Grabber {
    X11Screen::Connection* conn;
    ShareableDisplay d;
    std::uint32_t w, h;
    std::int32_t x, y;
    int shmid = -1;
    std::uint8_t* shm = nullptr;
    xcb_shm_seg_t seg = 0;
    std::vector<std::uint8_t> copy;  // GetImage without shared memory

    Grabber(X11Screen::Connection* c, const ShareableDisplay& display) : conn(c), d(display) {
      // X requests carry sizes as unsigned and positions as signed 16-bit numbers, so values are
      // clamped here and the casts in read() lose nothing. The minimum of 1 avoids an empty image.
      w = std::max<std::uint32_t>(1, round_saturating<std::uint16_t>(d.width));
      h = std::max<std::uint32_t>(1, round_saturating<std::uint16_t>(d.height));
      x = round_saturating<std::int16_t>(d.x);
      y = round_saturating<std::int16_t>(d.y);
      if (!conn->shm) return;
      // Four bytes a pixel: 1920 by 1080 takes 8,294,400 bytes. On failure `shm` stays null and
      // read() falls back to plain GetImage.
      shmid = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(w) * h * 4, IPC_CREAT | 0600);
      if (shmid < 0) return;
      void* p = ::shmat(shmid, nullptr, 0);
      if (p == reinterpret_cast<void*>(-1)) {
        ::shmctl(shmid, IPC_RMID, nullptr);
        shmid = -1;
        return;
      }
      shm = static_cast<std::uint8_t*>(p);
      seg = xcb_generate_id(conn->c);
      // The checked form waits for the server's answer, so the server has attached or refused
      // before the segment is marked for removal on the next line. A server on another machine,
      // for one, cannot attach.
      auto* err = xcb_request_check(conn->c, xcb_shm_attach_checked(conn->c, seg, shmid, 0));
      ::shmctl(shmid, IPC_RMID, nullptr);  // gone once both sides detach
      if (err) {
        std::free(err);
        ::shmdt(shm);
        shm = nullptr;
      }
    }
    ~Grabber() {
      if (shm) {
        xcb_shm_detach(conn->c, seg);
        // xcb queues requests, so the detach is pushed out now rather than left in the buffer.
        xcb_flush(conn->c);
        ::shmdt(shm);
      }
    }

    // Returns tightly packed pixels that stay owned by the grabber and are overwritten by the next
    // call, or null with `failure` set.
    const std::uint8_t* read(std::string* failure) {
      xcb_generic_error_t* err = nullptr;
      if (shm) {
        // The reply means that the server has finished writing the segment; the pixels themselves
        // are not in it.
        auto* r = xcb_shm_get_image_reply(
            conn->c,
            xcb_shm_get_image(conn->c, conn->screen->root, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                              static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
            &err);
        if (!r) {
          *failure = "the X server did not give the picture";
          std::free(err);
          return nullptr;
        }
        std::free(r);
        set_alpha(shm);
        return shm;
      }
      auto* r = xcb_get_image_reply(
          conn->c,
          xcb_get_image(conn->c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn->screen->root, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u),
          &err);
      if (!r) {
        *failure = "the X server did not give the picture";
        std::free(err);
        return nullptr;
      }
      const std::size_t n = static_cast<std::size_t>(w) * h * 4;
      // Zeroed first and copied up to the shorter length, so a short reply leaves the rest black
      // and a long one cannot overrun.
      copy.assign(n, 0);
      std::memcpy(copy.data(), xcb_get_image_data(r),
                  std::min<std::size_t>(n, static_cast<std::size_t>(xcb_get_image_data_length(r))));
      std::free(r);
      set_alpha(copy.data());
      return copy.data();
    }

    // The buffer the last read() filled. The cursor is blended into it in place and convert() then
    // takes its input from it.
    std::uint8_t* data() { return shm ? shm : copy.data(); }

    void set_alpha(std::uint8_t* p) {
      const std::size_t n = static_cast<std::size_t>(w) * h;
      // The fourth byte is padding in a 24-bit picture, so it is set to opaque for consumers that
      // honour alpha.
      for (std::size_t i = 0; i < n; ++i) p[4 * i + 3] = 255;
    }

    // Blends the XFixes cursor (premultiplied ARGB) over the picture.
    void draw_cursor() {
      if (!conn->xfixes) return;
      auto* r = xcb_xfixes_get_cursor_image_reply(conn->c, xcb_xfixes_get_cursor_image(conn->c), nullptr);
      if (!r) return;
      const std::uint32_t* img = xcb_xfixes_get_cursor_image_cursor_image(r);
      // The reported position is the hotspot in root coordinates. With the pointer at 2000, a
      // hotspot of 4 and a display starting at 1920, the cursor's left edge is at 76. The result
      // may be negative or past the edge, and such pixels are skipped below.
      const int cx = r->x - r->xhot - x, cy = r->y - r->yhot - y;
      std::uint8_t* p = data();
      for (int j = 0; j < r->height; ++j) {
        const int py = cy + j;
        if (py < 0 || py >= static_cast<int>(h)) continue;
        for (int i = 0; i < r->width; ++i) {
          const int px = cx + i;
          if (px < 0 || px >= static_cast<int>(w)) continue;
          const std::uint32_t argb = img[j * r->width + i];
          const unsigned a = argb >> 24;
          std::uint8_t* o = p + (static_cast<std::size_t>(py) * w + px) * 4;
          // Blue, green, red: the byte order of the picture.
          const unsigned src[3] = {argb & 0xFF, (argb >> 8) & 0xFF, (argb >> 16) & 0xFF};
          // The source is already multiplied by its alpha, so only the background is scaled.
          // Source 128 with alpha 128 over 200 gives 128 + 200 * 127 / 255 = 227. The cap stops a
          // colour larger than its alpha from wrapping.
          for (int k = 0; k < 3; ++k) o[k] = static_cast<std::uint8_t>(std::min(255u, src[k] + o[k] * (255 - a) / 255));
        }
      }
      std::free(r);
    }
  };

  SwsContext* convert(SwsContext* sws, Grabber& g, PixelBuffer& out) {
    const AVPixelFormat dst = out.format() == PixelFormat::bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_NV12;
    // Reuses the context while sizes and formats match; otherwise it frees the old one and makes
    // another, so the caller must keep the returned pointer and drop the one it passed.
    sws = sws_getCachedContext(sws, static_cast<int>(g.w), static_cast<int>(g.h), AV_PIX_FMT_BGRA,
                               static_cast<int>(out.width()), static_cast<int>(out.height()), dst, SWS_BILINEAR,
                               nullptr, nullptr, nullptr);
    if (!sws) return nullptr;
    if (dst == AV_PIX_FMT_NV12) {
      const int* coeffs = sws_getCoefficients(SWS_CS_ITU709);
      // Full-range RGB in, limited-range BT.709 out. Brightness 0 is neutral, as are contrast and
      // saturation at 1 << 16, which is 1.0 in 16.16 fixed point.
      sws_setColorspaceDetails(sws, coeffs, 1, coeffs, 0, 0, 1 << 16, 1 << 16);
    }
    const std::uint8_t* src[1] = {g.data()};
    const int src_stride[1] = {static_cast<int>(g.w * 4)};
    out.lock(false);
    std::uint8_t* dst_planes[2] = {out.mutable_base_address(0),
                                   out.plane_count() > 1 ? out.mutable_base_address(1) : nullptr};
    const int dst_stride[2] = {static_cast<int>(out.bytes_per_row(0)),
                               out.plane_count() > 1 ? static_cast<int>(out.bytes_per_row(1)) : 0};
    sws_scale(sws, src, src_stride, 0, static_cast<int>(g.h), dst_planes, dst_stride);
    out.unlock();
    return sws;
  }

  std::string name_;
  ShareableDisplay display_;
  StreamConfiguration config_;
  StreamStopped delegate_;
  std::unique_ptr<X11Screen::Connection> conn_;
  std::mutex mutex_;
  std::condition_variable wake_;
  StreamOutput output_;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace

X11Screen::X11Screen(std::string display_name) : display_name_(std::move(display_name)) {}
X11Screen::~X11Screen() = default;

// Connects on first use. A failure is not remembered, so the next query tries again. The pointer
// stays owned by the screen, and callers hold the mutex while using it.
Result<X11Screen::Connection*> X11Screen::connection() {
  if (!conn_) {
    auto c = open_connection(display_name_);
    if (!c) return fail(c.error());
    conn_ = std::move(*c);
  }
  return conn_.get();
}

Result<std::vector<std::pair<ShareableDisplay, bool>>> X11Screen::monitors() {
  Connection* c = QS_TRY(connection());
  std::vector<std::pair<ShareableDisplay, bool>> out;
  if (c->randr) {
    // The final 1 asks for active monitors only.
    auto* r = xcb_randr_get_monitors_reply(c->c, xcb_randr_get_monitors(c->c, c->screen->root, 1), nullptr);
    if (r) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r); it.rem; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        ShareableDisplay d;
        const int n = xcb_randr_monitor_info_outputs_length(m);
        // A monitor is identified by its first output, or by its name atom when it has no outputs.
        d.display_id = n > 0 ? xcb_randr_monitor_info_outputs(m)[0] : m->name;
        d.x = m->x;
        d.y = m->y;
        d.width = m->width;
        d.height = m->height;
        out.emplace_back(d, m->primary != 0);
      }
      std::free(r);
    }
  }
  // Without a usable monitor list, the whole root window stands as a single primary display, with
  // the root window's id as its id.
  if (out.empty()) {
    ShareableDisplay d;
    d.display_id = c->screen->root;
    d.width = c->screen->width_in_pixels;
    d.height = c->screen->height_in_pixels;
    out.emplace_back(d, true);
  }
  return out;
}

Result<std::vector<ShareableDisplay>> X11Screen::shareable_displays() {
  std::lock_guard lock(mutex_);
  auto ms = QS_TRY(monitors());
  std::vector<ShareableDisplay> out;
  for (const auto& [d, primary] : ms) out.push_back(d);
  return out;
}

// Positions and sizes in X11 are already in pixels.
std::optional<float> X11Screen::point_pixel_scale(const ShareableDisplay&) { return 1.0f; }

Result<std::unique_ptr<Stream>> X11Screen::create_stream(const ShareableDisplay& display,
                                                         const StreamConfiguration& config, StreamStopped delegate) {
  // Hands over the display name, not the shared connection; the stream connects when it is
  // started.
  return std::unique_ptr<Stream>(std::make_unique<X11Stream>(display_name_, display, config, std::move(delegate)));
}

// Falls back to the first monitor when none is marked primary, and gives 0 when the monitors
// cannot be read.
std::uint32_t X11Screen::main_display_id() {
  std::lock_guard lock(mutex_);
  auto ms = monitors();
  if (!ms || ms->empty()) return 0;
  for (const auto& [d, primary] : *ms) {
    if (primary) return d.display_id;
  }
  return ms->front().first.display_id;
}

Result<PixelSize> X11Screen::main_display_pixels() {
  // Takes no lock here, as both calls take it themselves. The monitors are read twice, so one that
  // disappears in between ends in the error below.
  const std::uint32_t id = main_display_id();
  if (auto size = display_mode_pixels(id)) return *size;
  return fail("no main display");
}

std::optional<PixelSize> X11Screen::display_mode_pixels(std::uint32_t display_id) {
  std::lock_guard lock(mutex_);
  auto ms = monitors();
  if (!ms) return std::nullopt;
  for (const auto& [d, primary] : *ms) {
    if (d.display_id == display_id) {
      return PixelSize{round_saturating<std::uint32_t>(d.width), round_saturating<std::uint32_t>(d.height)};
    }
  }
  return std::nullopt;
}

// The server's serial for the current cursor image, which lets a caller notice a new cursor by
// comparing numbers.
std::optional<std::uint32_t> X11Screen::seed() {
  std::lock_guard lock(mutex_);
  auto c = connection();
  if (!c || !(*c)->xfixes) return std::nullopt;
  auto* r = xcb_xfixes_get_cursor_image_reply((*c)->c, xcb_xfixes_get_cursor_image((*c)->c), nullptr);
  if (!r) return std::nullopt;
  const std::uint32_t serial = r->cursor_serial;
  std::free(r);
  return serial;
}

std::optional<CursorImage> X11Screen::current_image() {
  std::lock_guard lock(mutex_);
  auto c = connection();
  if (!c || !(*c)->xfixes) return std::nullopt;
  auto* r = xcb_xfixes_get_cursor_image_reply((*c)->c, xcb_xfixes_get_cursor_image((*c)->c), nullptr);
  if (!r) return std::nullopt;
  CursorImage img;
  img.pixel_width = r->width;
  img.pixel_height = r->height;
  img.width = r->width;
  img.height = r->height;
  img.hot_x = r->xhot;
  img.hot_y = r->yhot;
  const std::uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r);
  img.rgba.resize(static_cast<std::size_t>(r->width) * r->height * 4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(r->width) * r->height; ++i) {
    const std::uint32_t argb = px[i];
    const unsigned a = argb >> 24;
    // Turns premultiplied colour back into straight colour: 64 at alpha 128 becomes 64 * 255 / 128
    // = 127. Alpha 0 yields 0, which also avoids dividing by zero.
    auto unpremultiply = [a](unsigned v) { return a == 0 ? 0u : std::min(255u, v * 255 / a); };
    img.rgba[4 * i] = static_cast<std::uint8_t>(unpremultiply((argb >> 16) & 0xFF));
    img.rgba[4 * i + 1] = static_cast<std::uint8_t>(unpremultiply((argb >> 8) & 0xFF));
    img.rgba[4 * i + 2] = static_cast<std::uint8_t>(unpremultiply(argb & 0xFF));
    img.rgba[4 * i + 3] = static_cast<std::uint8_t>(a);
  }
  std::free(r);
  return img;
}

std::optional<PointerLocation> X11Screen::location() {
  std::lock_guard lock(mutex_);
  auto c = connection();
  if (!c) return std::nullopt;
  auto* r = xcb_query_pointer_reply((*c)->c, xcb_query_pointer((*c)->c, (*c)->screen->root), nullptr);
  if (!r) return std::nullopt;
  // Relative to the root window, so on a second monitor the values include that monitor's offset.
  PointerLocation p{static_cast<double>(r->root_x), static_cast<double>(r->root_y)};
  std::free(r);
  return p;
}

X11Screen& x11_screen() {
  // Built on the first call, which C++ makes safe between threads; the connection waits for the
  // first query.
  static X11Screen screen;
  return screen;
}

}  // namespace qs::platform::linux_impl
