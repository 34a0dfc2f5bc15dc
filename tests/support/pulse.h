// A PulseAudio server of a test's own: a daemon started with no configuration
// of the user's, a null sink "qs_null" at 48 kHz as its default output, and a
// native-protocol socket in a temporary folder (no network listener, no
// autospawn). `available()` is false where the machine cannot run one; tests
// then skip with the reason.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/process.h"

namespace qs::test {

class PulseServer {
 public:
  PulseServer() {
    char pattern[] = "/tmp/qs-pulse-XXXXXX";
    if (!::mkdtemp(pattern)) {
      reason_ = "no temporary folder";
      return;
    }
    dir_ = pattern;
    const std::string socket = dir_ + "/native";
    SpawnOptions o;
    o.argv = {"pulseaudio",
              "--daemonize=no",
              "--exit-idle-time=-1",
              "-n",
              "--use-pid-file=no",
              "--disable-shm=yes",
              "--log-level=error",
              "--load=module-null-sink sink_name=qs_null rate=48000 channels=2",
              "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket};
    o.env = environment_with({{"HOME", dir_}, {"XDG_RUNTIME_DIR", dir_}, {"XDG_CONFIG_HOME", dir_},
                              {"PULSE_RUNTIME_PATH", dir_}, {"DISPLAY", std::nullopt},
                              {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
    auto devnull = open_dev_null();
    if (devnull) o.fds = {{1, devnull->get()}, {2, devnull->get()}};
    auto child = spawn(o);
    if (!child) {
      reason_ = "pulseaudio could not be started: " + child.error().to_string();
      return;
    }
    child_ = std::move(*child);
    // The daemon is ready once its socket exists and a client gets an answer.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    server_ = "unix:" + socket;
    while (std::chrono::steady_clock::now() < until) {
      auto ended = child_->try_wait();
      if (!ended || *ended) break;
      if (std::filesystem::exists(socket)) {
        SpawnOptions ask;
        ask.argv = {"pactl", "--server=" + server_, "info"};
        auto r = run_capture(ask, {}, std::chrono::seconds(5));
        if (r && r->status.success()) {
          ready_ = true;
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reason_ = "pulseaudio did not start here";
  }
  ~PulseServer() {
    if (child_) {
      (void)child_->signal(SIGTERM);
      (void)child_->wait();
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool available() const { return ready_; }
  const std::string& why_not() const { return reason_; }
  // The server address for clients ("unix:<folder>/native").
  const std::string& server() const { return server_; }

 private:
  std::string dir_;
  std::string server_;
  std::optional<Child> child_;
  bool ready_ = false;
  std::string reason_;
};

}  // namespace qs::test
