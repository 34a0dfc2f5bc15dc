// The display link of a GTK window: it ticks at every frame of the window's
// GDK frame clock (the display's refresh while the window shows), on the
// main thread, which iterates the GLib default context. A window that is
// not there (yet) or not shown does not tick; the presentation then shows
// pictures as they come.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/display_link.h"
#include "platform/linux/glib_main_strand.h"

typedef struct _GtkWidget GtkWidget;

namespace qs::platform::linux_impl {

class GdkDisplayLink final : public DisplayLink {
 public:
  // `widget_of` names the widget whose frame clock drives the link; asked
  // on the main thread at each start (none: the link does not tick).
  explicit GdkDisplayLink(std::function<GtkWidget*()> widget_of);
  ~GdkDisplayLink() override;
  GdkDisplayLink(const GdkDisplayLink&) = delete;
  GdkDisplayLink& operator=(const GdkDisplayLink&) = delete;

  // Any thread: the ticks begin on the main thread's next turn.
  bool start(std::function<void()> tick) override;
  // Any thread: once it returns, no tick runs any more (unless it is called
  // from a tick, which then finishes on its own).
  void stop() override;

  // Shared with the frame callbacks, which may outlive a start.
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::function<void()> tick;
    std::uint64_t generation = 0;  // a callback of an older start removes itself
    bool running = false;
    int in_flight = 0;
    std::thread::id ticking_thread;
  };

 private:
  std::function<GtkWidget*()> widget_of_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  GlibMainStrand strand_;
};

}  // namespace qs::platform::linux_impl
