// The records of the account service's replies: pair/link reply, refusal
// body and heartbeat reply, declared through the wire JSON layer (object and
// array forms, unknown keys skipped, a repeated key refused). The pairing they
// carry is host/local's record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/result.h"
#include "host/local/pairing.h"
#include "protocol/json/wire.h"

namespace qs::host::account {

// The reply of the pair and link calls.
struct PairResponse {
  std::string device_id;
  std::string device_name;
  std::string agent_token;
  std::string signaling_channel;
  std::optional<local::RealtimeConfig> realtime;
  std::optional<std::string> account_email;  // `accountEmail`: not part of the pairing

  // The stored pairing: the first five fields, unchanged.
  local::Pairing pairing() const { return {device_id, device_name, agent_token, signaling_channel, realtime}; }
  friend bool operator==(const PairResponse&, const PairResponse&) = default;

  // The array form may stop after the fourth element.
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    using C = PairResponse;
    return record("PairResponse", required("deviceId", &C::device_id), required("deviceName", &C::device_name),
                  required("agentToken", &C::agent_token), required("signalingChannel", &C::signaling_channel),
                  optional("realtime", &C::realtime), optional("accountEmail", &C::account_email));
  }
};

// The body the service sends with a refusal.
struct ErrorBody {
  std::optional<std::string> reason;
  std::optional<std::string> error;
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;

  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("ErrorBody", optional("reason", &ErrorBody::reason), optional("error", &ErrorBody::error));
  }
};

// The reply of the heartbeat.
struct HeartbeatResponse {
  bool ok = false;
  std::uint64_t next_in_seconds = 20;  // `nextInSeconds`, default 20
  std::optional<std::string> account_email;
  friend bool operator==(const HeartbeatResponse&, const HeartbeatResponse&) = default;

  static constexpr auto json_shape() {
    using namespace protocol::shape;
    using C = HeartbeatResponse;
    return record("HeartbeatResponse", required("ok", &C::ok),
                  defaulted("nextInSeconds", &C::next_in_seconds, std::uint64_t{20}),
                  optional("accountEmail", &C::account_email));
  }
};

// Readers of whole reply bodies: only white space may follow the value. They
// fail when the body could not be received or is not the record.
Result<PairResponse> read_pair_response(const http::Reply& reply);
Result<ErrorBody> read_error_body(const http::Reply& reply);
Result<HeartbeatResponse> read_heartbeat_response(const http::Reply& reply);

// The same over text.
Result<PairResponse> parse_pair_response(std::string_view text);
Result<ErrorBody> parse_error_body(std::string_view text);
Result<HeartbeatResponse> parse_heartbeat_response(std::string_view text);
Result<local::Pairing> parse_pairing(std::string_view text);

// Succeeds when the text is one JSON value (the unlink reply's content is not used).
Result<void> check_json_value(std::string_view text);

}  // namespace qs::host::account
