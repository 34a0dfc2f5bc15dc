#include "tools/local-services/window_demo.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "tools/local-services/window_picture.h"

namespace qs::local_services {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void window_say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int window_fail(const std::string& what) {
  std::fprintf(stderr, "qs-headless-demo: %s\n", what.c_str());
  return 1;
}

std::string rect_text(const ScreenRect& r) { return fmt::format("{}x{} at ({}, {})", r.width, r.height, r.x, r.y); }

// The viewer ends when this goes: SIGTERM and the grace time to close its
// window, then SIGKILL.
class ViewerRun {
 public:
  ViewerRun(Child child, std::chrono::seconds grace) : child_(std::move(child)), grace_(grace) {}
  ~ViewerRun() { (void)end(); }
  ViewerRun(const ViewerRun&) = delete;
  ViewerRun& operator=(const ViewerRun&) = delete;

  bool running() {
    auto r = child_.try_wait();
    return r && !*r;
  }
  std::optional<ExitStatus> end() {
    if (ended_) return ended_;
    (void)child_.signal(SIGTERM);
    const auto until = Clock::now() + grace_;
    while (Clock::now() < until) {
      auto r = child_.try_wait();
      if (!r) break;
      if (*r) return ended_ = **r;
      std::this_thread::sleep_for(20ms);
    }
    (void)child_.signal(SIGKILL);
    auto r = child_.wait();
    if (r) ended_ = *r;
    return ended_;
  }

 private:
  Child child_;
  std::chrono::seconds grace_;
  std::optional<ExitStatus> ended_;
};

Result<Child> start_viewer(const WindowDemo& demo, const std::string& output) {
  auto in = QS_TRY(make_pipe());
  auto out = QS_TRY(open_in_place(output, InPlace::replace_contents));
  SpawnOptions o;
  o.argv = {demo.client, "--home-grant-stdin", "--bind", "127.0.0.1:0"};
  o.search_path = false;
  o.env = environment_with({{"HOME", demo.home},
                            {"DISPLAY", demo.display},
                            {"GDK_BACKEND", "x11"},
                            {"GDK_SCALE", "1"},
                            {"NO_AT_BRIDGE", "1"},  // no accessibility bus on the Xvfb
                            {"NO_COLOR", "1"},
                            // No sound server is asked: the session runs without sound.
                            {"PULSE_SERVER", "unix:" + demo.home + "/no-sound-server"},
                            {"QUILLSTONE_LOG", demo.log_filter},
                            {"QUILLSTONE_DISABLE_PORT_MAPPING", "1"},
                            {"QUILLSTONE_SESSION_STUN", demo.stun}});
  o.fds = {{0, in.read.get()}, {1, out.get()}, {2, out.get()}};
  // The link is in the pipe before the viewer starts (a viewer that ends
  // at once never makes the write fail).
  QS_TRY(write_all(in.write.get(), demo.link + "\n"));
  in.write.reset();
  return spawn(o);
}

// The viewer's own lines, as they came.
void show_viewer_lines(const std::string& output) {
  const std::string text = read_whole_file(output).value_or(std::string());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    window_say("  " + text.substr(start, end - start));
    start = end + 1;
  }
}

// Where the later screenshot goes: "-later" before the path's ".png".
std::string later_path(const std::string& path) {
  constexpr std::string_view png = ".png";
  if (path.size() > png.size() && path.compare(path.size() - png.size(), png.size(), png) == 0)
    return path.substr(0, path.size() - png.size()) + "-later.png";
  return path + "-later.png";
}

// The next screenshot with a time code, within `patience`; none when the
// viewer ended or none came.
std::optional<WindowShot> shot_with_time_code(WindowWatch& watch, ViewerRun& viewer, std::chrono::seconds patience) {
  const auto until = Clock::now() + patience;
  while (Clock::now() < until && viewer.running()) {
    auto shot = watch.next(2s);
    if (shot && shot->time_code) return shot;
  }
  return std::nullopt;
}

}  // namespace

int run_window_demo(const WindowDemo& demo) {
  window_say("$ echo <connect link> | DISPLAY=" + demo.display +
             " quillstone-client --home-grant-stdin --bind 127.0.0.1:0   (the session window, on an Xvfb of its own)");
  auto watch = WindowWatch::open(demo.display, 20);
  if (!watch) return window_fail("cannot read the viewer's screen: " + watch.error().to_string());
  const std::string output = demo.home + "/window-viewer.out";
  auto child = start_viewer(demo, output);
  if (!child) return window_fail("could not start the viewer: " + child.error().to_string());
  ViewerRun viewer(std::move(*child), demo.end_grace);

  int rc = 0;
  auto first = shot_with_time_code(**watch, viewer, demo.picture_patience);
  if (!first) {
    rc = window_fail(viewer.running() ? "the host's picture did not show in the viewer's window"
                                      : "the viewer ended before the host's picture showed");
  } else {
    window_say("the host's picture shows: window " + rect_text(*first->window) + ", picture " +
               rect_text(*first->picture));
    if (auto saved = save_screenshot(*first->image, demo.screenshot); !saved)
      rc = window_fail("could not keep the screenshot: " + saved.error().to_string());
    else
      window_say("screenshot: " + demo.screenshot);
    window_say(fmt::format("time code read from the screenshot: {} ms (drawn by the host {} ms before)",
                           *first->time_code, time_code_age(first->wall_ms, *first->time_code)));

    // Every screenshot from here on counts towards the delay; the first
    // one at least a second after the first that shows a newer picture
    // (on a loaded machine the picture may stand still for a while) is read
    // back again.
    std::vector<std::uint32_t> ages{time_code_age(first->wall_ms, *first->time_code)};
    std::optional<WindowShot> second;
    const auto until = Clock::now() + 15s;
    while (!second && Clock::now() < until && viewer.running()) {
      auto shot = watch.value()->next(2s);
      if (!shot || !shot->time_code) continue;
      ages.push_back(time_code_age(shot->wall_ms, *shot->time_code));
      if (shot->wall_ms >= first->wall_ms + 1000 && *shot->time_code != *first->time_code) second = std::move(shot);
    }
    if (!second) {
      rc = window_fail("the picture did not change within 15 s");
    } else {
      const std::int64_t moved = static_cast<std::int64_t>((*second->time_code - *first->time_code) & 0xFFFFFF);
      const std::string later = later_path(demo.screenshot);
      if (auto saved = save_screenshot(*second->image, later); !saved)
        rc = window_fail("could not keep the screenshot: " + saved.error().to_string());
      else
        window_say("screenshot: " + later);
      window_say(fmt::format("time code read from the screenshot {} ms later: {} ms (moved forward {} ms)",
                             second->wall_ms - first->wall_ms, *second->time_code, moved));
      window_say(fmt::format("host drawing to viewer screen over {} screenshots: p50 {} ms, p95 {} ms", ages.size(),
                             quantile(ages, 0.5), quantile(ages, 0.95)));
      // Forward in the code's range (a code from before reads as nearly
      // 2^24 ms later).
      if (moved <= 0 || moved >= 0x800000)
        rc = window_fail("the time code did not move forward");
    }
  }

  window_say("");
  window_say("$ kill -TERM <viewer>");
  const auto ended = viewer.end();
  window_say("viewer ended: " + (ended ? ended->to_string() : std::string("(lost)")));
  show_viewer_lines(output);
  if (!ended || !ended->success()) rc = rc ? rc : 1;
  return rc;
}

}  // namespace qs::local_services
