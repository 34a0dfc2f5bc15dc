// The link-attempt record of link.json: a browser link still waiting for its
// hand-over, or one that failed. Told apart by their keys (tried in that
// order); every key of both records is required.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "protocol/json/wire.h"

namespace qs::host::local {

struct Waiting {
  std::string state;       // sent with the browser link, matched by the hand-over
  std::string verifier;    // kept here, sent with the link call
  std::string url;         // the browser page opened for the link
  std::uint64_t started_at_ms = 0;

  enum class Field { State, Verifier, Url, StartedAtMs, Skip };
  // The field a key names; Skip for any other key.
  static Field deserialize_field(std::string_view key);

  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Waiting", required("state", &Waiting::state), required("verifier", &Waiting::verifier),
                  required("url", &Waiting::url), required("startedAtMs", &Waiting::started_at_ms));
  }
  friend bool operator==(const Waiting&, const Waiting&) = default;
};

struct Failed {
  std::uint64_t failed_at_ms = 0;
  std::string reason;  // the failure's reason word
  std::string error;   // the text for the user

  enum class Field { FailedAtMs, Reason, Error, Skip };
  static Field deserialize_field(std::string_view key);

  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("Failed", required("failedAtMs", &Failed::failed_at_ms), required("reason", &Failed::reason),
                  required("error", &Failed::error));
  }
  friend bool operator==(const Failed&, const Failed&) = default;
};

struct Attempt : std::variant<Waiting, Failed> {
  using variant::variant;
  static constexpr auto json_shape() { return protocol::shape::untagged<Attempt>("Attempt"); }
};

// Reads link.json's text: a syntax error as the JSON reader gives it;
// otherwise Waiting, else Failed, else "data did not match any variant of
// untagged enum Attempt".
Result<Attempt> read_attempt(std::string_view text);

}  // namespace qs::host::local
