// The native statistics overlay's state, held by the window layer (one per
// window, behind the window layer's own lock): the statistics line, and the
// notice shown in its place while a session connects, reconnects or ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "viewer/session/sink.h"

namespace qs::viewer::ui {

struct Overlay {
  std::string line;     // the statistics line
  std::string name;     // the computer's name
  std::string encoder;  // the host encoder's name; empty until reported
  std::optional<std::string> notice;
  std::optional<std::uint8_t> fec;  // the host's FlexFEC overhead in percent
  bool visible = false;             // the user asked for the overlay

  // Takes one status event; only the notices and the statistics change it.
  void status(const Status& status);
  // What the window shows: the notice, else the line while visible, else none.
  std::optional<std::string> shown() const;
};

}  // namespace qs::viewer::ui
