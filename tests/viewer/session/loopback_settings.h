// A viewer session's settings for tests on loopback: no STUN server, no
// multicast DNS, a clipboard in memory.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>

#include "platform/fake/pasteboard.h"
#include "viewer/exchange/clipboard.h"
#include "viewer/session/start.h"

namespace qs::viewer::session::testing {

inline Settings loopback_settings(boost::asio::io_context& io) {
  Settings settings;
  settings.io = &io;
  settings.stun_urls = {};
  settings.mdns_groups = {};
  settings.clipboard =
      std::make_shared<viewer::clipboard::System>(std::make_shared<platform::fake::MemoryPasteboard>());
  return settings;
}

}  // namespace qs::viewer::session::testing
