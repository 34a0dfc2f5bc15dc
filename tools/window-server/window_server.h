// The fake window server: displays with their modes, origins and mirroring,
// configuration transactions, virtual displays and the screen lock, served
// to clients over a Unix socket, one line per request and per answer.
//
// Every connection stands for one client process. Changes it completes as
// process-only are undone, and the virtual displays it created removed, when
// its connection closes (the client process ended, however it ended).
//
// Client requests and answers (numbers in decimal, refresh as shortest
// decimal text; a mode is "id width height pixels refresh usable"):
//   online MAX              -> ok ID...            | err CODE
//   main                    -> ok ID
//   origin D                -> ok X Y
//   mirrors D               -> ok ID
//   mirrorset D             -> ok 0|1
//   modes D DUP             -> ok N MODE...        | none
//   current D               -> ok MODE             | none
//   begin                   -> ok TX               | err CODE
//   cfgmode TX D MODE       -> ok CODE
//   cfgorigin TX D X Y      -> ok CODE
//   cfgmirror TX D OF       -> ok CODE
//   complete TX APPONLY     -> ok CODE
//   cancel TX               -> ok
//   locked                  -> ok 0|1|none
//   create W H HIDPI SERIAL REFRESH -> ok STATUS (the id on success)
//   release ID              -> ok
// Test control, "ctl" and a word (each answers "ok", "state" a dump):
//   ctl display ID X Y MAIN           add a physical display
//   ctl mode ID MODE                  list a mode for it (the first is current)
//   ctl set-current ID MODEID         the mode changes behind the clients' back
//   ctl lock 0|1|none                 the screen lock (none: no dictionary)
//   ctl refuse OP CODE COUNT          the next COUNT calls of begin, mode,
//                                     origin, complete or create fail with CODE
//                                     (for create: the status)
//   ctl refuse-mirror ID              that display refuses to mirror
//   ctl offer-late COUNT              a new virtual display lists its modes
//                                     only from its COUNT+1-th listing on
//   ctl switch-late COUNT             a completed change shows in the current
//                                     mode only after COUNT more reads
//   ctl hang OP                       create or release never answer
//   ctl state                         ok followed by "D ID X Y MIRROR MODEID
//                                     VIRTUAL" groups separated by ";"
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace qs::tools {

class WindowServer {
 public:
  // Listens on `socket_path` (replacing a stale socket file).
  static Result<std::unique_ptr<WindowServer>> listen(const std::string& socket_path);
  ~WindowServer();
  // Serves clients on threads of its own until stopped.
  void run();
  void stop();

  // One request line of a client (without its line ending) and its answer;
  // `client` names the connection that asks.
  std::string handle(int client, const std::string& line);
  // The client's connection closed: its process-only changes are undone.
  void client_gone(int client);

  struct Impl;

 private:
  explicit WindowServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qs::tools
