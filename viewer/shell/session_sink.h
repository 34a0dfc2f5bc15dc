// The session's output as the shell hears it: status events, a failed start
// and the host's control messages go to the shell's own entry points. Video
// and sound are dropped: the window layer, which decodes and plays them,
// passes the same events to the shell from its own sink.
//
//   connection->connect(options, std::make_shared<ShellSink>(shell));
//
// The shell must outlive every session that reports here (close the
// connection and stop its runtime first).
#pragma once

#include <string_view>

#include "viewer/session/sink.h"
#include "viewer/shell/shell.h"

namespace qs::viewer::shell {

class ShellSink final : public Sink {
 public:
  explicit ShellSink(Shell& shell) : shell_(shell) {}

  void frame(Frame) override {}
  void status(Status status) override { shell_.status(status); }
  void control(const protocol::ControlMessage& message) override { shell_.control(message); }
  void connect_failed(std::string_view reason) override { shell_.connect_failed(reason); }

 private:
  Shell& shell_;
};

}  // namespace qs::viewer::shell
