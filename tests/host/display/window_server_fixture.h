// The fake window server for tests: a qs-window-server process on a socket
// in a folder of its own, a control connection, and short-hands to lay out
// displays and read the server's state.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "platform/fake/window_server_client.h"

namespace qs::test {

struct DisplayState {
  std::int32_t x = 0, y = 0;
  std::uint32_t mirror = 0;
  std::uint32_t mode = 0;
  bool is_virtual = false;
};

class WindowServerProcess {
 public:
  WindowServerProcess() {
    char tmpl[] = "/tmp/qs-ws-XXXXXX";
    folder_ = ::mkdtemp(tmpl);
    socket_ = folder_ + "/ws.sock";
    auto in = make_pipe();
    auto out = make_pipe();
    SpawnOptions o;
    o.argv = {QS_WINDOW_SERVER_PROGRAM, socket_};
    o.search_path = false;
    o.fds = {{0, in->read.get()}, {1, out->write.get()}};
    auto child = spawn(o);
    if (!child) {
      why_ = child.error().to_string();
      return;
    }
    child_ = std::move(*child);
    in->read.reset();
    out->write.reset();
    stdin_ = std::move(in->write);
    char buf[16];
    (void)::read(out->read.get(), buf, sizeof buf);  // "ready"
    auto c = platform::fake::WindowServerClient::connect(socket_);
    if (!c) {
      why_ = c.error().to_string();
      return;
    }
    control_ = *c;
  }
  ~WindowServerProcess() {
    control_.reset();
    stdin_.reset();
    (void)child_.wait();
    std::filesystem::remove_all(folder_);
  }

  const std::string& socket() const { return socket_; }
  const std::string& why() const { return why_; }
  bool ok() const { return control_ != nullptr; }

  // A new client connection: one more "process" of the window server.
  std::shared_ptr<platform::fake::WindowServerClient> client() const {
    auto c = platform::fake::WindowServerClient::connect(socket_);
    return c ? *c : nullptr;
  }

  std::string ctl(const std::string& words) {
    auto r = control_->call("ctl " + words);
    return r ? *r : r.error().to_string();
  }

  std::map<std::uint32_t, DisplayState> state() {
    std::map<std::uint32_t, DisplayState> out;
    std::istringstream in(ctl("state").substr(2));
    std::string d;
    while (in >> d) {
      std::uint32_t id = 0;
      DisplayState s;
      int v = 0;
      char semicolon;
      in >> id >> s.x >> s.y >> s.mirror >> s.mode >> v >> semicolon;
      s.is_virtual = v != 0;
      out[id] = s;
    }
    return out;
  }
  std::size_t virtual_count() {
    std::size_t n = 0;
    for (const auto& [_, s] : state()) n += s.is_virtual ? 1 : 0;
    return n;
  }

  // A main display 1 at the origin with three modes (1: 1920x1080@60 is
  // current, 2: 1280x720@60, 3: 2560x1440@60), and optionally a second
  // display 2 to its right with one mode.
  void standard_layout(bool second = false) {
    ctl("display 1 0 0 1");
    ctl("mode 1 1 1920 1080 1920 60 1");
    ctl("mode 1 2 1280 720 1280 60 1");
    ctl("mode 1 3 2560 1440 2560 60 1");
    if (second) {
      ctl("display 2 1920 0 0");
      ctl("mode 2 7 1600 900 1600 60 1");
    }
  }

 private:
  std::string folder_, socket_, why_;
  Child child_;
  UniqueFd stdin_;
  std::shared_ptr<platform::fake::WindowServerClient> control_;
};

}  // namespace qs::test
