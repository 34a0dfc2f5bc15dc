// The main job's windowed viewer: `quillstone-client` with a connect link on
// its standard input opens its session window on an X display of its own
// (an Xvfb), against a host agent already running on loopback. Once the
// host's picture shows, the time code of the host's synthetic picture is
// read back from the picture in the window, twice a second apart, and both
// screenshots are kept as PNG files (the later one with "-later" before
// ".png"); how old the codes were when the screen was
// read gives the delay from the host's drawing to the viewer's screen.
// Every wait is bounded, and the viewer is ended (SIGTERM, then SIGKILL
// after a grace time) whatever happened.
#pragma once

#include <chrono>
#include <string>

namespace qs::local_services {

struct WindowDemo {
  std::string client;      // the quillstone-client program
  std::string home;        // its HOME (its log and settings go there)
  std::string stun;        // QUILLSTONE_SESSION_STUN
  std::string log_filter;  // QUILLSTONE_LOG
  std::string display;     // the viewer's X display
  std::string link;        // the connect link
  std::string screenshot;  // where the first PNG goes
  // How long the host's picture may take to show, and the viewer to end
  // after SIGTERM.
  std::chrono::seconds picture_patience{60};
  std::chrono::seconds end_grace{10};
};

// Prints what it does on standard output; 0 when the time code was read
// and moved forward, 1 otherwise (the reason on standard error).
int run_window_demo(const WindowDemo& demo);

}  // namespace qs::local_services
