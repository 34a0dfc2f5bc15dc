/*
 * Turns signal messages into encrypted JSON envelopes and back, and keeps track of the sequence
 * numbers already used. Sealing writes the payload text, encrypts it under a new random nonce and
 * wraps both in Base64; opening undoes these steps in reverse. open_sealed hands back the sequence
 * number without testing it, so the replay check through ReplayWindow is left to its caller.
 */
#include "transport/signaling/envelope.h"

#include <cstring>

#include "base/encoding.h"

namespace qs::signaling {

Result<Envelope> read_envelope(const protocol::JsonValue& value) {
  auto env = protocol::read_value<Envelope>(value);
  if (!env) return env;
  // The data limit counts Base64 characters before decoding: 128,000 of them hold at most 96,000
  // bytes.
  if (env->type != "secure" || env->data.size() > kMaxEnvelopeDataBytes ||
      env->session_id.size() > kMaxSessionIdBytes)
    return fail("invalid signal envelope");
  return env;
}

Result<Payload> open_sealed(const Aes256Gcm& cipher, const Envelope& envelope) {
  auto iv = base64_decode(envelope.iv);
  if (!iv) return fail(std::move(iv).error());
  if (iv->size() != kNonceSize) return fail("invalid nonce");
  Nonce nonce{};
  std::memcpy(nonce.data(), iv->data(), kNonceSize);
  auto data = base64_decode(envelope.data);
  if (!data) return fail(std::move(data).error());
  auto plain = cipher.open(nonce, *data);
  if (!plain) return fail("signal authentication failed");
  return protocol::read_bytes<Payload>(*plain);
}

std::string payload_text(std::uint64_t seq, const protocol::SignalMessage& message) {
  std::string text = "{\"seq\":" + std::to_string(seq) + ",\"message\":";
  message.serialize(text);
  text.push_back('}');
  return text;
}

Result<protocol::JsonValue> seal_envelope(const Aes256Gcm& cipher, const std::string& session_id,
                                          std::uint64_t seq, const protocol::SignalMessage& message) {
  auto nonce = random_nonce();
  if (!nonce) return fail(std::move(nonce).error());
  auto sealed = cipher.seal(*nonce, as_bytes(payload_text(seq, message)));
  if (!sealed) return fail(std::move(sealed).error());
  protocol::JsonValue env = protocol::JsonValue::object();
  env["type"] = "secure";
  env["sessionId"] = session_id;
  env["iv"] = base64_encode(*nonce);
  env["data"] = base64_encode(*sealed);
  env["ticket"] = nullptr;
  return env;
}

bool ReplayWindow::would_accept(std::uint64_t seq) const {
  if (seq == 0 || seq > kMaxSeq) return false;
  if (seq > highest) return true;
  const std::uint64_t d = highest - seq;
  // With `highest` at 100, number 37 gives d = 63 and can still pass, while 36 gives 64 and fails.
  // The size test must come first, because shifting a 64-bit value by 64 is undefined.
  return d < kReplayWindowSize && !(seen & (std::uint64_t{1} << d));
}

Result<void> ReplayWindow::accept(std::uint64_t seq) {
  if (!would_accept(seq)) return fail("signal replay");
  if (seq > highest) {
    const std::uint64_t shift = seq - highest;
    // Shifting keeps each old bit tied to its number: going from 5 to 8 shifts by 3, so the bit
    // for 5 becomes bit 3 and bit 0 marks 8. A jump of 64 or more pushes every old number out of
    // the window.
    seen = shift >= kReplayWindowSize ? 1 : (seen << shift) | 1;
    highest = seq;
  } else {
    seen |= std::uint64_t{1} << (highest - seq);
  }
  return {};
}

}  // namespace qs::signaling
