// A viewer as the host sees it, for tests that drive the host end to end:
// it holds a session's key and ticket (issued by the development ticket
// issuer), seals its messages into envelopes with rising numbers (the ticket
// rides on its hello envelopes only), and opens the host's envelopes by the
// viewer's rules (type, sizes, authentication, sender "host", the session,
// and the replay window).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/signal.h"
#include "transport/signaling/crypto.h"
#include "transport/signaling/envelope.h"

namespace qs::local_services {

class ViewerSession {
 public:
  ViewerSession(std::string session_id, signaling::Key session_key, std::string ticket);

  // A viewer whose ticket the development issuer made for the host with
  // this agent token and device id, valid until `expires_at` (Unix seconds).
  static ViewerSession admitted(std::string_view agent_token, std::string device_id, std::string session_id,
                                std::uint64_t expires_at);
  // The same with the expiry `valid_for` seconds from now on the wall clock
  // (negative: a ticket that has already expired).
  static ViewerSession admitted_for(std::string_view agent_token, std::string device_id, std::string session_id,
                                    std::int64_t valid_for);

  const std::string& session_id() const { return session_id_; }
  const std::string& ticket() const { return ticket_; }
  const signaling::Key& session_key() const { return key_; }

  // The next envelope; a hello carries the ticket, other kinds no `ticket`.
  protocol::JsonValue seal(const protocol::SignalMessage& message);
  // An envelope with this number, with or without the ticket.
  protocol::JsonValue seal_numbered(std::uint64_t seq, const protocol::SignalMessage& message, bool with_ticket);

  // Opens an envelope the host sealed for this session.
  Result<protocol::SignalMessage> open(const protocol::JsonValue& envelope);

  // Messages of this viewer.
  protocol::SignalMessage hello() const;
  protocol::SignalMessage offer(std::string sdp) const;
  protocol::SignalMessage bye() const;

 private:
  std::string session_id_;
  signaling::Key key_;
  signaling::Aes256Gcm cipher_;
  std::string ticket_;
  std::uint64_t sent_ = 0;
  signaling::ReplayWindow received_;
};

}  // namespace qs::local_services
