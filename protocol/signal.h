// Signal messages: what the viewer and the host agent exchange through the
// signalling service to set a session up and to end it — the viewer's
// greeting with its capabilities, the SDP offer and answer, trickled ICE
// candidates, the host's refusal, and the end of a session.
//
// A sealed envelope's plaintext holds one message as its `message` member:
// the viewer builds it in the JSON-value form, the host agent writes the
// compact text, and both read it with from_json_bytes where the envelope's
// reader stands. Probe runs print and read the compact text one per line.
//
// Every field of every kind is required. Texts hold any JSON string; no
// length limit is set here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "protocol/capabilities.h"
#include "protocol/json/wire.h"

namespace qs::protocol {

// One ICE candidate, as the W3C RTCIceCandidateInit dictionary has it.
// Absent members are left out when written, never written as null.
struct IceCandidateInit {
  std::string candidate;  // the SDP attribute, "candidate:…"
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_m_line_index;
  std::optional<std::string> username_fragment;

  static constexpr auto json_shape() {
    using namespace shape;
    using I = IceCandidateInit;
    return record("IceCandidateInit", required("candidate", &I::candidate), optional("sdpMid", &I::sdp_mid),
                  optional("sdpMLineIndex", &I::sdp_m_line_index),
                  optional("usernameFragment", &I::username_fragment));
  }
  friend bool operator==(const IceCandidateInit&, const IceCandidateInit&) = default;
};

// The kinds of a signal message. `from` is "viewer" or "host" (the codec
// takes any text; receivers drop what is not from the other side);
// `session_id` names the session the message belongs to.
namespace signal {

// Viewer → host: opens a session.
struct Hello {
  std::string from;
  std::string session_id;
  ViewerCapabilities caps;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("Hello", required("from", &Hello::from), required("sessionId", &Hello::session_id),
                  required("caps", &Hello::caps));
  }
  friend bool operator==(const Hello&, const Hello&) = default;
};

// Viewer → host: the whole SDP offer (the viewer always offers, also for ICE restarts).
struct Offer {
  std::string from;
  std::string session_id;
  std::string sdp;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("Offer", required("from", &Offer::from), required("sessionId", &Offer::session_id),
                  required("sdp", &Offer::sdp));
  }
  friend bool operator==(const Offer&, const Offer&) = default;
};

// Host → viewer: the whole SDP answer.
struct Answer {
  std::string from;
  std::string session_id;
  std::string sdp;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("Answer", required("from", &Answer::from), required("sessionId", &Answer::session_id),
                  required("sdp", &Answer::sdp));
  }
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Both ways: one local candidate of the sender.
struct Ice {
  std::string from;
  std::string session_id;
  IceCandidateInit candidate;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("Ice", required("from", &Ice::from), required("sessionId", &Ice::session_id),
                  required("candidate", &Ice::candidate));
  }
  friend bool operator==(const Ice&, const Ice&) = default;
};

// Host → viewer: the host refuses the session; `reason` is for the user.
struct Busy {
  std::string from;
  std::string session_id;
  std::string reason;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("Busy", required("from", &Busy::from), required("sessionId", &Busy::session_id),
                  required("reason", &Busy::reason));
  }
  friend bool operator==(const Busy&, const Busy&) = default;
};

// Both ways: the session ends.
struct Bye {
  std::string from;
  std::string session_id;
  static constexpr auto json_shape() {
    using namespace shape;
    return record("Bye", required("from", &Bye::from), required("sessionId", &Bye::session_id));
  }
  friend bool operator==(const Bye&, const Bye&) = default;
};

}  // namespace signal

struct SignalMessage
    : std::variant<signal::Hello, signal::Offer, signal::Answer, signal::Ice, signal::Busy, signal::Bye> {
  using variant::variant;
  using Hello = signal::Hello;
  using Offer = signal::Offer;
  using Answer = signal::Answer;
  using Ice = signal::Ice;
  using Busy = signal::Busy;
  using Bye = signal::Bye;

  static constexpr auto json_shape() {
    using namespace shape;
    return tagged<SignalMessage>("SignalMessage", "type", kind<Hello>("hello"), kind<Offer>("offer"),
                                 kind<Answer>("answer"), kind<Ice>("ice"), kind<Busy>("busy"), kind<Bye>("bye"));
  }

  // Reads a whole text holding exactly one message (whitespace around it allowed).
  static Result<SignalMessage> from_json_text(std::string_view text);
  // Reads one message where `reader` stands, leaving what follows to the caller.
  static Result<SignalMessage> from_json_bytes(JsonReader& reader);

  // Appends the compact text: `type` first, then the fields in declaration order.
  void serialize(std::string& out) const;
  // The JSON-value form (members print in key order).
  void serialize(JsonValue& out) const;

  // An independent deep copy, for messages sent again.
  SignalMessage clone() const { return *this; }

  // The tag value ("hello", …) and the two fields every kind has.
  std::string_view tag() const;
  const std::string& from() const;
  const std::string& session_id() const;

  friend bool operator==(const SignalMessage& a, const SignalMessage& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

}  // namespace qs::protocol
