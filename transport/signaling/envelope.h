// The sealed signal envelope, shared by the host agent and the viewer.
//
//   {"data":"<Base64 of ciphertext‖tag>","iv":"<Base64 of 12-byte nonce>",
//    "sessionId":"<session id>","ticket":<text or null>,"type":"secure"}
//
// The plaintext is the compact Payload {"seq":N,"message":{SignalMessage}},
// `seq` first, sealed with AES-256-GCM under the session key with a fresh
// nonce and no associated data. Each side numbers its envelopes per session
// from 1; the receiver accepts each number from 1 to 2^53 − 1 once, inside a
// window of 64 (ReplayWindow).
//
// Opening runs in two halves so that the host can check a ticket in between:
// read_envelope (shape and size checks) and open_sealed (nonce, data,
// decryption, plaintext).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "protocol/json/wire.h"
#include "protocol/signal.h"
#include "transport/signaling/crypto.h"

namespace qs::signaling {

inline constexpr std::size_t kMaxEnvelopeDataBytes = 128'000;
inline constexpr std::size_t kMaxSessionIdBytes = 64;
inline constexpr std::uint64_t kMaxSeq = 9'007'199'254'740'991;  // 2^53 − 1
inline constexpr std::uint64_t kReplayWindowSize = 64;

// An envelope as read; other members are ignored.
struct Envelope {
  std::string session_id;
  std::string iv;
  std::string data;
  std::optional<std::string> ticket;  // text or null
  std::string type;

  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Envelope", required("sessionId", &Envelope::session_id), required("iv", &Envelope::iv),
                  required("data", &Envelope::data), optional("ticket", &Envelope::ticket),
                  required("type", &Envelope::type));
  }
};

// The plaintext of an envelope.
struct Payload {
  std::uint64_t seq = 0;
  protocol::SignalMessage message;

  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Payload", required("seq", &Payload::seq), required("message", &Payload::message));
  }
};

// Reads a received value as an envelope: the JSON reader's error for a value
// of the wrong shape, then "invalid signal envelope" for a `type` other than
// "secure", `data` over 128,000 bytes or `sessionId` over 64 bytes.
Result<Envelope> read_envelope(const protocol::JsonValue& value);

// Decodes the nonce ("invalid nonce" unless 12 bytes) and the data, decrypts
// ("signal authentication failed") and reads the plaintext as a Payload.
// Base64 errors are the decoder's text.
Result<Payload> open_sealed(const Aes256Gcm& cipher, const Envelope& envelope);

// Seals `message` as envelope number `seq` of `session_id` with a fresh
// nonce. The result has `ticket` null; a viewer sets or removes it.
// "encryption failed" when the cipher refuses.
Result<protocol::JsonValue> seal_envelope(const Aes256Gcm& cipher, const std::string& session_id,
                                          std::uint64_t seq, const protocol::SignalMessage& message);

// The compact plaintext text of one envelope.
std::string payload_text(std::uint64_t seq, const protocol::SignalMessage& message);

// Which sequence numbers of one direction of a session were accepted.
// `highest` 0: none yet; bit d of `seen` stands for highest − d.
struct ReplayWindow {
  std::uint64_t highest = 0;
  std::uint64_t seen = 0;

  // Whether `seq` would be accepted now (changes nothing).
  bool would_accept(std::uint64_t seq) const;
  // Accepts `seq` or fails with "signal replay" (0, above 2^53 − 1, 64 or
  // more behind the highest, or seen before), leaving the window unchanged.
  Result<void> accept(std::uint64_t seq);
};

}  // namespace qs::signaling
