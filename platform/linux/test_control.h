// A test-control socket: a program opens it only when an environment
// variable names its path (off by default), so that a test driving the real
// program can read what it shows and answer it. It is a path socket in a
// private folder of this user (the folder is not made: it must exist, ours
// and closed to others) and it hears only peers of this user.
//
// One request per connection: one line "<verb>" or "<verb> <argument>" and
// a line feed, after which the peer ends its side; the answer is the text
// the program's handler returns, then the connection ends. A request that
// does not read gets "error: <why>\n".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/linux/user_socket.h"

namespace qs::platform::linux_impl {

struct ControlRequest {
  std::string verb;      // lower-case letters and "-", never empty
  std::string argument;  // the rest of the line after one space; empty: no space
  friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};

// A request carries at most this many bytes.
inline constexpr std::size_t kControlRequestLimit = 4096;

// The request in what a connection sent: exactly one line with its line
// feed, no other control characters, within the limit.
Result<ControlRequest> read_control_request(std::string_view bytes);
// The bytes that send `request`.
std::string control_request_text(const ControlRequest& request);

class TestControl {
 public:
  // The answer to a request that read.
  using Handler = std::function<std::string(const ControlRequest&)>;

  // Listens at `path` on the thread's default GLib main context.
  static Result<std::unique_ptr<TestControl>> open(const std::string& path, Handler handler);
  // Listens where the environment variable `variable` says; none (and no
  // error) when it is unset or empty.
  static Result<std::unique_ptr<TestControl>> from_environment(const char* variable, Handler handler);
  ~TestControl();
  TestControl(const TestControl&) = delete;
  TestControl& operator=(const TestControl&) = delete;

 private:
  TestControl(std::string path, std::unique_ptr<UserSocketServer> server);
  std::string path_;
  std::unique_ptr<UserSocketServer> server_;
};

// The client side (tests and tools): sends `request` to the socket at
// `path` and returns the whole answer, waiting at most `patience` for it.
Result<std::string> ask_test_control(const std::string& path, const ControlRequest& request,
                                     std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace qs::platform::linux_impl
