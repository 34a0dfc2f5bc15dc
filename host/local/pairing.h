// The computer's pairing with its account as config.json stores it: its
// identity at the account service and its realtime signalling settings.
//
// Reading at a reader's position (config.json's `pairing`, a pairing's
// `realtime`): `protocol::JsonReader::read<std::optional<Pairing>>()`, where
// `null` is none.
#pragma once

#include <optional>
#include <string>

#include "protocol/json/wire.h"

namespace qs::host::local {

// How the agent reaches the realtime signalling service.
struct RealtimeConfig {
  std::string url;
  std::string anon_key;  // JSON `anonKey`
  friend bool operator==(const RealtimeConfig&, const RealtimeConfig&) = default;

  static constexpr auto json_shape() {
    using namespace protocol::shape;
    return record("RealtimeConfig", required("url", &RealtimeConfig::url),
                  required("anonKey", &RealtimeConfig::anon_key));
  }
};

// The computer's identity at the service and its signalling settings; the
// `pairing` value of config.json.
struct Pairing {
  std::string device_id;          // `deviceId`
  std::string device_name;        // `deviceName`
  std::string agent_token;        // `agentToken`: bearer token of heartbeat and unlink
  std::string signaling_channel;  // `signalingChannel`
  std::optional<RealtimeConfig> realtime;
  friend bool operator==(const Pairing&, const Pairing&) = default;

  // The array form holds all five elements (the last may be null); config.json
  // writes a missing `realtime` as null.
  static constexpr auto json_shape() {
    using namespace protocol::shape;
    using C = Pairing;
    return record("Pairing", required("deviceId", &C::device_id), required("deviceName", &C::device_name),
                  required("agentToken", &C::agent_token), required("signalingChannel", &C::signaling_channel),
                  optional("realtime", &C::realtime).given_in_arrays().written_as_null());
  }
};

}  // namespace qs::host::local
