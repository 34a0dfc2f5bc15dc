/*
 * Plays the viewer's end of one signaling session. admitted_for works out an expiry and calls
 * admitted, which makes a fresh key and a ticket that carries it; seal and open then share the one
 * cipher built from that key. Outgoing numbers come from a counter and incoming ones pass through
 * a replay window, so an object keeps the state of a single session.
 */
#include "tools/local-services/viewer_simulator.h"

#include <chrono>

#include "base/epoch_time.h"
#include "tools/local-services/ticket_issuer.h"

namespace qs::local_services {

using protocol::JsonValue;
using protocol::SignalMessage;

ViewerSession::ViewerSession(std::string session_id, signaling::Key session_key, std::string ticket)
    : session_id_(std::move(session_id)), key_(session_key), cipher_(session_key), ticket_(std::move(ticket)) {}

ViewerSession ViewerSession::admitted(std::string_view agent_token, std::string device_id, std::string session_id,
                                      std::uint64_t expires_at) {
  TicketFields fields{1, std::move(device_id), session_id, expires_at, random_session_key()};
  // Issued before session_id is moved away below; the fields hold their own copy of it.
  std::string ticket = issue_ticket(agent_token, fields);
  return ViewerSession(std::move(session_id), fields.session_key, std::move(ticket));
}

// Leaves sent_ alone, so a number chosen by the caller does not shift the ones seal gives out.
JsonValue ViewerSession::seal_numbered(std::uint64_t seq, const SignalMessage& message, bool with_ticket) {
  auto env = signaling::seal_envelope(cipher_, session_id_, seq, message);
  JsonValue out = env ? std::move(*env) : JsonValue();
  if (with_ticket)
    out["ticket"] = ticket_;
  else
    out.erase("ticket");
  return out;
}

JsonValue ViewerSession::seal(const SignalMessage& message) {
  // Counted up before use, so the first envelope has number 1.
  return seal_numbered(++sent_, message, message.tag() == "hello");
}

Result<SignalMessage> ViewerSession::open(const JsonValue& value) {
  auto envelope = signaling::read_envelope(value);
  if (!envelope) return fail(std::move(envelope).error());
  if (envelope->session_id != session_id_) return fail("envelope of another session");
  auto payload = signaling::open_sealed(cipher_, *envelope);
  if (!payload) return fail(std::move(payload).error());
  if (payload->message.from() != "host" || payload->message.session_id() != session_id_)
    return fail("signal identity mismatch");
  // Asked last, so that an envelope which fails authentication or the identity check does not use
  // up its number.
  if (auto fresh = received_.accept(payload->seq); !fresh) return fail(std::move(fresh).error());
  return std::move(payload->message);
}

ViewerSession ViewerSession::admitted_for(std::string_view agent_token, std::string device_id,
                                          std::string session_id, std::int64_t valid_for) {
  const auto now = static_cast<std::int64_t>(epoch_seconds(std::chrono::system_clock::now()));
  const std::int64_t expires = now + valid_for;
  // An expiry before 1970 becomes 0; cast to unsigned as it is, it would turn into a time far in
  // the future.
  return admitted(agent_token, std::move(device_id), std::move(session_id),
                  expires > 0 ? static_cast<std::uint64_t>(expires) : 0);
}

SignalMessage ViewerSession::hello() const {
  protocol::ViewerCapabilities caps;
  caps.max_fps = 60;
  caps.max_height = 1080;
  caps.codecs = {"video/H264"};
  return SignalMessage(protocol::signal::Hello{"viewer", session_id_, caps});
}

SignalMessage ViewerSession::offer(std::string sdp) const {
  return SignalMessage(protocol::signal::Offer{"viewer", session_id_, std::move(sdp)});
}

SignalMessage ViewerSession::bye() const { return SignalMessage(protocol::signal::Bye{"viewer", session_id_}); }

}  // namespace qs::local_services
