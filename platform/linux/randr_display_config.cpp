/*
 * Serves display queries and changes by asking the X server through RandR; apart from the
 * connection, its root window and a usability flag, nothing is cached between calls. A query takes
 * the mutex, reads the connected outputs afresh and works on that snapshot. Changes are queued as
 * operations in a transaction and reach the server only when it completes, where they are checked
 * against a new snapshot, the screen is sized and the touched CRTCs are set. The transaction keeps
 * a plain reference to the configuration that began it, so the configuration must outlive it.
 */
#include "platform/linux/randr_display_config.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace qs::platform::linux_impl {
namespace {

constexpr int kFailure = 1000;          // kCGErrorFailure
// Given for an operation whose display or mode the snapshot does not list; kFailure covers the
// lack of a usable server and changes the server does not carry out.
constexpr int kIllegalArgument = 1001;  // kCGErrorIllegalArgument

// Owns one xcb reply, which the caller must release with free. A failed request gives a null
// reply, so test it before using the arrow.
template <class T>
struct Reply {
  T* p = nullptr;
  explicit Reply(T* r) : p(r) {}
  ~Reply() { std::free(p); }
  Reply(const Reply&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// The refresh rate is the pixel clock over the pixels of a whole frame, blanking included:
// 148500000 / (2200 * 1125) = 60 Hz. The product is taken in double because two 16-bit totals can
// overflow an int. Zero totals give 0 instead of a division by zero.
double mode_rate(const xcb_randr_mode_info_t& m) {
  const double total = static_cast<double>(m.htotal) * m.vtotal;
  return total > 0 ? static_cast<double>(m.dot_clock) / total : 0.0;
}

DisplayModeInfo mode_of(const xcb_randr_mode_info_t& m) {
  return DisplayModeInfo{m.id, m.width, m.height, m.width, mode_rate(m), true};
}

// A snapshot of one output joined with the CRTC that drives it. apply edits such copies first and
// sends them to the server afterwards.
struct Output {
  std::uint32_t id = 0;
  xcb_randr_crtc_t crtc = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 0, h = 0;
  xcb_randr_mode_t mode = 0;
  xcb_randr_rotation_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
  std::vector<xcb_randr_mode_t> modes;
};

class RandrConfig;

// One queued change: mode_id counts only for the kind mode, x and y only for origin.
struct Op {
  enum Kind { mode, origin } kind;
  std::uint32_t display = 0;
  std::uint32_t mode_id = 0;
  std::int32_t x = 0, y = 0;
};

// Queuing checks nothing and answers 0, so a wrong display or mode shows up only in complete.
class RandrTransaction final : public DisplayTransaction {
 public:
  explicit RandrTransaction(RandrConfig& config) : config_(config) {}
  int configure_mode(std::uint32_t display, const DisplayModeInfo& mode) override {
    ops_.push_back(Op{Op::mode, display, mode.id, 0, 0});
    return 0;
  }
  int configure_origin(std::uint32_t display, std::int32_t x, std::int32_t y) override {
    ops_.push_back(Op{Op::origin, display, 0, x, y});
    return 0;
  }
  // X has no mirroring of one output onto another's content: only ending a
  // mirroring (there is none) succeeds.
  int configure_mirror(std::uint32_t, std::uint32_t of) override { return of == 0 ? 0 : kFailure; }
  int complete(bool app_only) override;
  void cancel() override { ops_.clear(); }

 private:
  RandrConfig& config_;
  std::vector<Op> ops_;
};

class RandrConfig final : public DisplayConfig {
 public:
  explicit RandrConfig(const char* display) {
    int screen_no = 0;
    // xcb_connect returns an object even when connecting fails, and that object still has to be
    // disconnected. It therefore stays in c_ for the destructor while ok_ remains false.
    c_ = xcb_connect(display, &screen_no);
    if (!c_ || xcb_connection_has_error(c_)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    // Steps to the screen the display string selects: ":0.1" gives screen_no 1, so one step
    // reaches the second root.
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return;
    root_ = it.data->root;
    Reply<xcb_randr_query_version_reply_t> v(
        xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 3), nullptr));
    // RandR 1.3 brought the primary output and the "current" resources request, and both are used
    // below.
    ok_ = v && (v->major_version > 1 || v->minor_version >= 3);
  }
  ~RandrConfig() override {
    if (c_) xcb_disconnect(c_);
  }

  Result<std::vector<std::uint32_t>> online_displays(std::uint32_t max) override {
    std::lock_guard lock(mu_);
    if (!ok_) return fail("no X display with RandR");
    std::vector<std::uint32_t> ids;
    for (const auto& o : outputs()) {
      if (ids.size() >= max) break;
      ids.push_back(o.id);
    }
    return ids;
  }
  std::uint32_t main_display() override {
    std::lock_guard lock(mu_);
    if (!ok_) return 0;
    const auto all = outputs();
    Reply<xcb_randr_get_output_primary_reply_t> p(
        xcb_randr_get_output_primary_reply(c_, xcb_randr_get_output_primary(c_, root_), nullptr));
    // The primary counts only if it is in the snapshot; with no primary, or one that is switched
    // off, the first output stands in.
    for (const auto& o : all) {
      if (p && o.id == p->output) return o.id;
    }
    return all.empty() ? 0 : all.front().id;
  }
  DisplayOrigin origin(std::uint32_t display) override {
    std::lock_guard lock(mu_);
    const auto o = find(display);
    return o ? DisplayOrigin{static_cast<double>(o->x), static_cast<double>(o->y)} : DisplayOrigin{};
  }
  std::uint32_t mirrors_display(std::uint32_t display) override {
    std::lock_guard lock(mu_);
    // Two outputs on one CRTC show the same picture: the later one mirrors
    // the first.
    const auto all = outputs();
    const Output* self = nullptr;
    for (const auto& o : all) {
      if (o.id == display) self = &o;
    }
    if (!self) return 0;
    // With outputs 66 and 70 on one CRTC, 70 answers 66 and 66 answers 0, so a pair never names
    // each other.
    for (const auto& o : all) {
      if (o.id != display && o.crtc == self->crtc && o.id < display) return o.id;
    }
    return 0;
  }
  bool in_mirror_set(std::uint32_t display) override {
    std::lock_guard lock(mu_);
    const auto all = outputs();
    const Output* self = nullptr;
    for (const auto& o : all) {
      if (o.id == display) self = &o;
    }
    if (!self) return false;
    // Unlike mirrors_display, this is true for both sides of a shared CRTC.
    for (const auto& o : all) {
      if (o.id != display && o.crtc == self->crtc) return true;
    }
    return false;
  }
  std::optional<std::vector<DisplayModeInfo>> all_modes(std::uint32_t display, bool) override {
    std::lock_guard lock(mu_);
    const auto o = find(display);
    if (!o) return std::nullopt;
    std::vector<DisplayModeInfo> out;
    // A mode id the server no longer describes is left out. Each lookup fetches the resources
    // again.
    for (auto m : o->modes) {
      if (auto info = mode_info(m)) out.push_back(*info);
    }
    return out;
  }
  std::optional<DisplayModeInfo> current_mode(std::uint32_t display) override {
    std::lock_guard lock(mu_);
    const auto o = find(display);
    // A CRTC that is switched off has mode 0.
    if (!o || o->mode == 0) return std::nullopt;
    return mode_info(o->mode);
  }
  std::unique_ptr<DisplayTransaction> begin(int& code) override {
    code = ok_ ? 0 : kFailure;
    return ok_ ? std::make_unique<RandrTransaction>(*this) : nullptr;
  }
  std::optional<bool> screen_locked() override { return false; }
  std::unique_ptr<VirtualDisplayObject> create_virtual(const VirtualDisplayRequest&, std::int32_t& status) override {
    status = 1;
    return nullptr;
  }

  // All operations are checked against the copies before the first request that changes anything,
  // so an illegal one leaves the server untouched. A later operation on the same display overrides
  // an earlier one of its kind.
  int apply(const std::vector<Op>& ops) {
    std::lock_guard lock(mu_);
    if (!ok_) return kFailure;
    auto all = outputs();
    for (const Op& op : ops) {
      Output* o = nullptr;
      for (auto& candidate : all) {
        if (candidate.id == op.display) o = &candidate;
      }
      if (!o || o->crtc == 0) return kIllegalArgument;
      if (op.kind == Op::mode) {
        bool listed = false;
        // The mode must be one this output offers, not merely one the server knows.
        for (auto m : o->modes) listed = listed || m == op.mode_id;
        if (!listed) return kIllegalArgument;
        o->mode = op.mode_id;
      } else {
        o->x = op.x;
        o->y = op.y;
      }
    }
    // The screen grows to hold every CRTC first, then each changed CRTC is set.
    std::uint32_t w = 0, h = 0;
    // Untouched outputs count too, so the screen still covers them. Two 1920 wide modes at x 0 and
    // 1920 give a width of 3840.
    for (const auto& o : all) {
      auto info = mode_info(o.mode);
      if (!info) continue;
      w = std::max<std::uint32_t>(w, static_cast<std::uint32_t>(std::max(o.x, 0)) + info->width);
      h = std::max<std::uint32_t>(h, static_cast<std::uint32_t>(std::max(o.y, 0)) + info->height);
    }
    // Fetched anew for its configuration timestamp: the server refuses a CRTC change that carries
    // an outdated one.
    Reply<xcb_randr_get_screen_resources_current_reply_t> res(resources());
    if (!res) return kFailure;
    Reply<xcb_randr_get_screen_size_range_reply_t> range(
        xcb_randr_get_screen_size_range_reply(c_, xcb_randr_get_screen_size_range(c_, root_), nullptr));
    // A size outside the server's range is not requested; the CRTC requests below then run against
    // the present screen size.
    if (range && w >= range->min_width && h >= range->min_height && w <= range->max_width &&
        h <= range->max_height) {
      // The physical size in millimetres at 96 dots per inch, since 254 / 960 is 25.4 / 96: 1920
      // pixels give 508. Multiplying first keeps the integer division from yielding 0.
      xcb_randr_set_screen_size(c_, root_, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                                static_cast<std::uint32_t>(w * 254 / 960), static_cast<std::uint32_t>(h * 254 / 960));
    }
    // One request per touched output, even when both its mode and its origin were queued. The
    // first refusal ends the loop, and CRTCs set before it keep their new settings.
    for (const auto& o : all) {
      bool touched = false;
      for (const Op& op : ops) touched = touched || op.display == o.id;
      if (!touched) continue;
      xcb_randr_output_t out = o.id;
      Reply<xcb_randr_set_crtc_config_reply_t> r(xcb_randr_set_crtc_config_reply(
          c_,
          xcb_randr_set_crtc_config(c_, o.crtc, XCB_CURRENT_TIME, res->config_timestamp, static_cast<std::int16_t>(o.x),
                                    static_cast<std::int16_t>(o.y), o.mode, o.rotation, 1, &out),
          nullptr));
      if (!r || r->status != XCB_RANDR_SET_CONFIG_SUCCESS) return kFailure;
    }
    return 0;
  }

 private:
  xcb_randr_get_screen_resources_current_reply_t* resources() {
    return xcb_randr_get_screen_resources_current_reply(c_, xcb_randr_get_screen_resources_current(c_, root_),
                                                        nullptr);
  }

  // Searches the server's whole mode list; id 0 or an unknown id gives none.
  std::optional<DisplayModeInfo> mode_info(xcb_randr_mode_t id) {
    Reply<xcb_randr_get_screen_resources_current_reply_t> res(resources());
    if (!res) return std::nullopt;
    const auto* modes = xcb_randr_get_screen_resources_current_modes(res.p);
    const int n = xcb_randr_get_screen_resources_current_modes_length(res.p);
    for (int i = 0; i < n; ++i) {
      if (modes[i].id == id) return mode_of(modes[i]);
    }
    return std::nullopt;
  }

  // The connected outputs that drive a CRTC, in the server's order.
  std::vector<Output> outputs() {
    std::vector<Output> out;
    if (!ok_) return out;
    Reply<xcb_randr_get_screen_resources_current_reply_t> res(resources());
    if (!res) return out;
    const auto* ids = xcb_randr_get_screen_resources_current_outputs(res.p);
    const int n = xcb_randr_get_screen_resources_current_outputs_length(res.p);
    for (int i = 0; i < n; ++i) {
      Reply<xcb_randr_get_output_info_reply_t> info(
          xcb_randr_get_output_info_reply(c_, xcb_randr_get_output_info(c_, ids[i], res->config_timestamp), nullptr));
      // An output without a CRTC has neither a position nor a mode to report.
      if (!info || info->connection != XCB_RANDR_CONNECTION_CONNECTED || info->crtc == 0) continue;
      Reply<xcb_randr_get_crtc_info_reply_t> crtc(
          xcb_randr_get_crtc_info_reply(c_, xcb_randr_get_crtc_info(c_, info->crtc, res->config_timestamp), nullptr));
      if (!crtc) continue;
      Output o;
      o.id = ids[i];
      o.crtc = info->crtc;
      o.x = crtc->x;
      o.y = crtc->y;
      o.w = crtc->width;
      o.h = crtc->height;
      o.mode = crtc->mode;
      o.rotation = static_cast<xcb_randr_rotation_t>(crtc->rotation);
      const auto* m = xcb_randr_get_output_info_modes(info.p);
      // Copied, because the reply that holds the list is freed at the end of this round.
      o.modes.assign(m, m + xcb_randr_get_output_info_modes_length(info.p));
      out.push_back(std::move(o));
    }
    return out;
  }

  // Returns a copy, as the list it searches is gone once the call ends.
  std::optional<Output> find(std::uint32_t id) {
    for (auto& o : outputs()) {
      if (o.id == id) return o;
    }
    return std::nullopt;
  }

  // Taken by the public methods and apply; the private helpers expect it held. It is not
  // recursive, so a locked method must not call another locking one.
  std::mutex mu_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  // Set only in the constructor, which is why begin can read it without the lock.
  bool ok_ = false;
};

// Defined down here because it needs the whole RandrConfig. The queue is emptied on failure too,
// so completing again does not retry the changes.
int RandrTransaction::complete(bool) {
  const int code = config_.apply(ops_);
  ops_.clear();
  return code;
}

}  // namespace

std::unique_ptr<DisplayConfig> make_randr_display_config(const char* display) {
  // An object comes back even when no display can be reached; the failure shows in what its
  // methods answer.
  if (!display) display = std::getenv("DISPLAY");
  return std::make_unique<RandrConfig>(display);
}

}  // namespace qs::platform::linux_impl
