// The viewer's end of the realtime channel, for tests: it joins a channel
// of the realtime service the way the viewer does (same address rule and
// join frame), sends sealed envelopes as "signal" broadcasts and hands back
// the envelopes that others broadcast on the channel. Blocking calls on a
// runtime of its own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "protocol/json/wire.h"
#include "transport/signaling/ws_client.h"

namespace qs::local_services {

class ViewerChannel {
 public:
  // Connects, joins "realtime:<channel>" and waits for the "ok" reply.
  static Result<std::unique_ptr<ViewerChannel>> join(const std::string& base_url, const std::string& access_key,
                                                     const std::string& channel, signaling::TrustRoots roots = {});
  ~ViewerChannel();
  ViewerChannel(const ViewerChannel&) = delete;
  ViewerChannel& operator=(const ViewerChannel&) = delete;

  Result<void> send(const protocol::JsonValue& envelope);
  // The next relayed envelope, or nothing within `limit`.
  std::optional<protocol::JsonValue> receive(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Impl;
  explicit ViewerChannel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qs::local_services
