/*
 * Opens a second X connection, selects XInput 2 raw motion on it and turns the events into delta
 * callbacks. A GLib watch on the connection's descriptor calls drain whenever data arrives, and
 * set_listening also calls it directly, so the callback can run inside set_listening. Impl owns
 * the connection and the watch, while the public class only switches the selection on and off.
 */
#include "platform/linux/xi_raw_motion.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <glib-unix.h>
#include <glib.h>

#include <cstring>

namespace qs::platform::linux_impl {

struct XiRawMotion::Impl {
  Display* display = nullptr;
  int opcode = 0;
  guint watch = 0;
  Delta on_delta;
  bool listening = false;

  ~Impl() {
    // The watch goes first, since it polls the display's descriptor and holds a raw pointer to
    // this object.
    if (watch) g_source_remove(watch);
    if (display) XCloseDisplay(display);
  }

  void select(bool on) {
    // A mask left all zero withdraws the selection.
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) XISetMask(mask, XI_RawMotion);
    XIEventMask events{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
    XISelectEvents(display, DefaultRootWindow(display), &events, 1);
    XFlush(display);
  }

  // Reads what the server sent: the first two valuators of each raw motion.
  void drain() {
    // Read until nothing is pending: Xlib may take several events off the socket at once, and the
    // descriptor would not signal again for those left in its queue.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      // XGetEventData comes last so that it runs only for XInput events; once it succeeds,
      // XFreeEventData must follow.
      if (cookie->type != GenericEvent || cookie->extension != opcode || !XGetEventData(display, cookie)) continue;
      if (cookie->evtype == XI_RawMotion) {
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        double d[2] = {0, 0};
        const double* value = raw->raw_values;
        // The values are packed, with one entry per set mask bit. With bits 1 and 3 set,
        // raw_values[0] belongs to valuator 1, so d becomes {0, raw_values[0]} and the second
        // value is stepped over.
        const int bits = raw->valuators.mask_len * 8;
        for (int i = 0; i < bits; ++i) {
          if (!XIMaskIsSet(raw->valuators.mask, i)) continue;
          if (i < 2) d[i] = *value;
          ++value;
        }
        if (listening && on_delta) on_delta(d[0], d[1]);
      }
      XFreeEventData(display, cookie);
    }
  }
};

Result<std::unique_ptr<XiRawMotion>> XiRawMotion::open(const std::string& display, Delta on_delta) {
  auto impl = std::make_unique<Impl>();
  impl->on_delta = std::move(on_delta);
  impl->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!impl->display) return fail("cannot open the X display " + display + " for raw pointer motion");
  int event = 0, error = 0;
  if (!XQueryExtension(impl->display, "XInputExtension", &impl->opcode, &event, &error))
    return fail("the X display has no XInput extension");
  // From 2.1 on, raw motion comes to every client that asked for it, also
  // while another client (the window's own pointer grab) holds the pointer.
  int major = 2, minor = 2;
  if (XIQueryVersion(impl->display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1))
    return fail("the X display has no XInput 2.1");
  // The watch keeps the bare Impl pointer. Moving the unique_ptr below leaves that address
  // unchanged, and the destructor removes the watch before the object goes.
  impl->watch = g_unix_fd_add(
      ConnectionNumber(impl->display), G_IO_IN,
      +[](gint, GIOCondition, gpointer self) -> gboolean {
        static_cast<Impl*>(self)->drain();
        return G_SOURCE_CONTINUE;
      },
      impl.get());
  return std::unique_ptr<XiRawMotion>(new XiRawMotion(std::move(impl)));
}

XiRawMotion::XiRawMotion(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

XiRawMotion::~XiRawMotion() = default;

void XiRawMotion::set_listening(bool on) {
  if (on == listening_) return;
  listening_ = on;
  // Set before draining, so that after switching off, motion still queued is read and dropped
  // instead of reported.
  impl_->listening = on;
  impl_->select(on);
  // Events that were queued before the selection changed are read now.
  impl_->drain();
}

}  // namespace qs::platform::linux_impl
