// What the agent loop reaches of its neighbours: the host session, the input
// thread, port mapping with the reachability record, and speaker muting.
// Each is an interface here; `minimal.cpp` holds small implementations that
// stand in for a neighbour the caller leaves unset, and tests drive fakes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/channel.h"
#include "base/result.h"
#include "host/local/encoder_preference.h"
#include "host/input/thread.h"
#include "host/local/reachability.h"
#include "protocol/signal.h"

namespace qs::host::agent {

// The input thread as the agent shares it with every session.
class InputLink {
 public:
  virtual ~InputLink() = default;
  // Hands the thread one hand-over command and completes once it was taken:
  // `end_of_run` at shutdown, otherwise at a session's start.
  virtual Task<void> hand_over(bool end_of_run) = 0;
  // The thread's command queue and generation, when a real thread runs.
  virtual std::optional<input::InputHandle> handle() const { return std::nullopt; }
};

// The stream settings of config.json, read once per run and handed to every
// session.
struct StreamSettings {
  std::uint32_t max_fps = 240;
  std::uint32_t max_bitrate_kbps = 100000;
  local::EncoderPreference encoder = local::EncoderPreference::Auto;
  bool match_display = true;
  friend bool operator==(const StreamSettings&, const StreamSettings&) = default;
};

// What a session is built from.
struct SessionStart {
  protocol::ViewerCapabilities caps;
  std::string session_id;
  StreamSettings settings;
  Sender<protocol::SignalMessage> signals;  // messages for the viewer
  Sender<std::string> ended;                // the session's own id when it ends by itself
  std::shared_ptr<InputLink> input;
};

// One viewer's streaming session, as the agent loop sees it. Releasing the
// object (its destructor) restores what the session changed.
class ViewerSession {
 public:
  virtual ~ViewerSession() = default;
  virtual const std::string& id() const = 0;
  // Set by the session once its viewer is connected.
  virtual bool connected() const = 0;

  // The peer connection's steps of an offer/answer exchange.
  virtual Result<void> parse_offer(const std::string& sdp) = 0;
  virtual Task<Result<void>> set_remote_offer(const std::string& sdp) = 0;
  virtual Task<Result<std::string>> create_answer() = 0;
  virtual Task<Result<void>> set_local_answer(const std::string& sdp) = 0;
  virtual Task<Result<void>> add_candidate(const protocol::IceCandidateInit& candidate) = 0;
  // Starts the session's event task (once, after the first answer).
  virtual void start_events() = 0;
  // Tears the session down.
  virtual Task<void> close() = 0;
};

class SessionFactory {
 public:
  virtual ~SessionFactory() = default;
  virtual Task<Result<std::unique_ptr<ViewerSession>>> build(SessionStart start) = 0;
};

// Router port mapping and the reachability check.
class PortMapping {
 public:
  virtual ~PortMapping() = default;
  // Starts mapping the session port for this device on `executor`; returns
  // at once.
  virtual void start(asio::any_io_executor executor, const std::string& device_id) = 0;
  // A copy of the shared reachability record.
  virtual local::reachability::Reachability current() const = 0;
  // Removes the router mapping made, if any.
  virtual Task<void> unmap() = 0;
};

// The neighbours of one run.
struct Neighbours {
  std::function<Result<std::shared_ptr<InputLink>>()> start_input;
  // Restores speakers an earlier run left muted and starts the keeper (its
  // SIGTERM watch runs on the executor); the callee runs it once per process.
  std::function<void(asio::any_io_executor)> speaker_mute;
  std::shared_ptr<PortMapping> port_mapping;
  std::shared_ptr<SessionFactory> sessions;
};

// --- minimal implementations ------------------------------------------------

// An input link that takes every hand-over at once.
std::shared_ptr<InputLink> idle_input_link();

// Port mapping that maps nothing: the record keeps its initial value.
std::shared_ptr<PortMapping> unmapped_port_mapping();

// The router port mapping and reachability task of this process (the
// settings of `port_mapping::Network::system()` apply).
std::shared_ptr<PortMapping> router_port_mapping();

}  // namespace qs::host::agent
