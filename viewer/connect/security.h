// The sealing state of one viewer session: seals the viewer's signalling
// messages into envelopes under the grant's session key and opens the
// host's, refusing whatever is not of this session, not sent by the host,
// or seen before. The envelope format and its replay window are the ones
// the host agent uses (transport/signaling/envelope.h).
//
// Numbers of sealed envelopes come from one process-wide counter
// (signal::SENT), so a reopened channel and a later session of the same
// process go on counting instead of starting again at 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "protocol/json/wire.h"
#include "protocol/signal.h"
#include "transport/signaling/crypto.h"
#include "transport/signaling/envelope.h"
#include "viewer/app/grant.h"

namespace qs::viewer {

namespace signal {
// The number of the last envelope sealed in this process (0: none yet).
extern std::atomic<std::uint64_t> SENT;
}  // namespace signal

class ViewerSecurity {
 public:
  // Fails with "invalid session key" (with the decoder's error as cause when
  // the key is not standard Base64) unless the key is 32 bytes.
  static Result<ViewerSecurity> create(const Grant& grant);

  // The envelope of `message` as a JSON value: the next process-wide number,
  // a fresh nonce, the session id, and the ticket only in a hello envelope.
  // "encryption failed" when the cipher refuses; the number is used up.
  Result<protocol::JsonValue> seal(const protocol::SignalMessage& message);

  // The host's message inside `envelope`, or nothing (the envelope is
  // dropped silently). Checks, cheapest first: type, session id, data size,
  // nonce, Base64, authentication, payload, number range, replay window,
  // the message's own session id and sender "host". Only an accepted
  // message moves the replay window.
  std::optional<protocol::SignalMessage> open(const protocol::JsonValue& envelope);

  const std::string& session_id() const { return session_id_; }
  const signaling::ReplayWindow& window() const { return window_; }

 private:
  ViewerSecurity(const signaling::Key& key, std::string session_id, std::string ticket)
      : cipher_(key), session_id_(std::move(session_id)), ticket_(std::move(ticket)) {}

  signaling::Aes256Gcm cipher_;
  std::string session_id_;
  std::string ticket_;
  signaling::ReplayWindow window_;
};

// The sealing state as a session shares it: its signalling handle and every
// channel loop it opens hold a reference and lock `mu` around each seal and
// each open.
struct SharedSecurity {
  explicit SharedSecurity(ViewerSecurity s) : security(std::move(s)) {}
  std::mutex mu;
  ViewerSecurity security;

  Result<protocol::JsonValue> seal(const protocol::SignalMessage& message) {
    std::lock_guard lock(mu);
    return security.seal(message);
  }
  std::optional<protocol::SignalMessage> open(const protocol::JsonValue& envelope) {
    std::lock_guard lock(mu);
    return security.open(envelope);
  }
};

}  // namespace qs::viewer
