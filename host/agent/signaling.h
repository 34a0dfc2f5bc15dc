// The host agent's admission of viewers over signalling: the signal key
// state, sealing and opening of envelopes with the session-ticket check, and
// the start of the realtime connection (transport/signaling/connection.h)
// with this computer's channel and keys.
//
//   agent loop ──send()──seal──▶ outgoing queue ──▶ connection task ──▶ WebSocket
//   agent loop ◀──open()──────── incoming queue ◀── connection task ◀── WebSocket
//
// The key state (HostSecurity) belongs to the agent loop and is used only
// from its task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "host/local/pairing.h"
#include "protocol/signal.h"
#include "transport/signaling/crypto.h"
#include "transport/signaling/envelope.h"
#include "transport/signaling/connection.h"
#include "transport/signaling/ws_client.h"

namespace qs::host::agent {

inline constexpr std::size_t kMaxAdmissions = 256;

// One session's keys and counters.
struct SessionKeys {
  signaling::Aes256Gcm cipher;
  signaling::ReplayWindow received;  // numbers accepted from the viewer
  std::uint64_t sent = 0; // number of the last envelope sealed for it
};

// What a good ticket yields; stored only once its first envelope opened.
struct Admission {
  SessionKeys keys;
  signaling::Digest digest{};
  std::uint64_t expires_at = 0;
};

// The key state of one run: sessions, used tickets, the ticket cipher.
// Nothing of it is stored: after a restart a ticket that has not expired
// (at most 120 s after it was issued) admits once more. That window is
// accepted; the ticket still names this computer and session.
class HostSecurity {
 public:
  // Derives the ticket key from the agent token's bytes.
  HostSecurity(ByteView agent_token, std::string device_id);

  // Removes the session's entry (nothing when there is none); its ticket
  // stays used until it expires.
  void forget(std::string_view session_id);

  // The ticket check of a session the host does not know yet, in its fixed
  // order of failures. Only expired used-ticket entries may go.
  Result<Admission> check_ticket(const std::optional<std::string>& ticket, const std::string& session_id,
                                 std::uint64_t now);

  SessionKeys* session(std::string_view session_id);
  std::size_t session_count() const { return sessions_.size(); }
  std::size_t used_ticket_count() const { return used_tickets_.size(); }
  const std::string& device_id() const { return device_id_; }

 private:
  friend Result<protocol::SignalMessage> open(HostSecurity&, const protocol::JsonValue&, std::uint64_t);
  std::map<std::string, SessionKeys, std::less<>> sessions_;
  std::map<signaling::Digest, std::uint64_t> used_tickets_;
  signaling::Aes256Gcm ticket_cipher_;
  std::string device_id_;
};

// Seals a message of the host ("unknown session", "invalid sender",
// "encryption failed"); the session's counter rises first.
Result<protocol::JsonValue> seal(HostSecurity& security, const protocol::SignalMessage& message);

// Opens a received envelope of a viewer; `now` in Unix seconds (0 before
// 1970). A new session is admitted by its ticket and stored only when its
// first message is accepted.
Result<protocol::SignalMessage> open(HostSecurity& security, const protocol::JsonValue& value,
                                     std::uint64_t now);

struct SignalingHandle {
  HostSecurity security;
  Sender<protocol::JsonValue> outgoing;
  Receiver<protocol::JsonValue> incoming;
  std::shared_ptr<std::atomic<bool>> ready;
};

// Derives the keys, creates the queues and the ready flag, and starts the
// connection task on `executor` (detached; it ends once `incoming` is gone).
SignalingHandle start(asio::any_io_executor executor, local::RealtimeConfig realtime, std::string channel,
                      std::string device_id, ByteView agent_token, signaling::ConnectionOptions options = {});

// Seals the message now and queues the envelope, waiting for room. A message
// that cannot be sealed is dropped silently; with the connection task gone
// the envelope is dropped with a warning.
Task<void> send(SignalingHandle& handle, const protocol::SignalMessage& message);

}  // namespace qs::host::agent
