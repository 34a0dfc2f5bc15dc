// The host agent's answers as the menu-bar app reads them: the one-line
// command answer, the `status --json` record, the progress lines of an
// update download and the runtime file, declared on the wire JSON layer.
//
// Reading is strict and all or nothing: Booleans are `true`/`false` only,
// integers are whole numbers within 64 bits, null reads as absent, a value
// of the wrong type fails the whole record (a nested record's failure fails
// its container), keys a record does not name are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/json/wire.h"

namespace qs::menubar {

// The one-line JSON answer of a host command; every key optional.
struct HostReply {
  std::optional<bool> ok;
  std::optional<bool> ignored;
  std::optional<std::string> error;
  std::optional<std::string> url;
  std::optional<bool> removed_from_account;
  std::optional<std::string> reason;
  std::optional<std::string> current;
  std::optional<std::string> latest;
  std::optional<bool> available;
  std::optional<bool> snoozed;
  std::optional<std::string> version;
  std::optional<std::string> path;

  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("HostReply", optional("ok", &HostReply::ok), optional("ignored", &HostReply::ignored),
                  optional("error", &HostReply::error), optional("url", &HostReply::url),
                  optional("removedFromAccount", &HostReply::removed_from_account),
                  optional("reason", &HostReply::reason), optional("current", &HostReply::current),
                  optional("latest", &HostReply::latest), optional("available", &HostReply::available),
                  optional("snoozed", &HostReply::snoozed), optional("version", &HostReply::version),
                  optional("path", &HostReply::path));
  }
  bool operator==(const HostReply&) const = default;
};

// An update offer: the `update` of `status --json`, or an update check.
struct UpdateStatus {
  bool available = false;
  std::optional<std::string> latest;
  std::string current;
  bool snoozed = false;
  std::optional<double> checked_at_ms;

  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("UpdateStatus", required("available", &UpdateStatus::available),
                  optional("latest", &UpdateStatus::latest), required("current", &UpdateStatus::current),
                  required("snoozed", &UpdateStatus::snoozed), optional("checkedAtMs", &UpdateStatus::checked_at_ms));
  }
  bool operator==(const UpdateStatus&) const = default;
};

// The browser link attempt the host agent knows of.
struct LinkProgress {
  std::string state;  // "waiting", "expired", "failed" (any text is taken)
  std::optional<std::string> url;
  std::optional<std::string> error;

  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("LinkProgress", required("state", &LinkProgress::state), optional("url", &LinkProgress::url),
                  optional("error", &LinkProgress::error));
  }
  bool operator==(const LinkProgress&) const = default;
};

// The `status --json` record.
struct HostStatus {
  std::string version;
  std::string api_base;
  std::string log_path;
  bool paired = false;
  std::optional<bool> link_confirmation_pending;
  std::optional<std::string> device_name;
  std::optional<std::string> device_id;
  std::optional<std::string> runtime_path;
  bool signaling_configured = false;
  std::optional<std::string> encoder_preference;
  std::optional<std::int64_t> max_fps;
  std::optional<std::int64_t> max_bitrate_kbps;
  std::optional<std::string> account_email;
  std::optional<std::string> account_state;
  std::optional<LinkProgress> link;
  std::optional<UpdateStatus> update;
  std::optional<std::int64_t> viewers;

  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("HostStatus", required("version", &HostStatus::version),
                  required("apiBase", &HostStatus::api_base), required("logPath", &HostStatus::log_path),
                  required("paired", &HostStatus::paired),
                  optional("linkConfirmationPending", &HostStatus::link_confirmation_pending),
                  optional("deviceName", &HostStatus::device_name), optional("deviceId", &HostStatus::device_id),
                  optional("runtimePath", &HostStatus::runtime_path),
                  required("signalingConfigured", &HostStatus::signaling_configured),
                  optional("encoderPreference", &HostStatus::encoder_preference),
                  optional("maxFps", &HostStatus::max_fps), optional("maxBitrateKbps", &HostStatus::max_bitrate_kbps),
                  optional("accountEmail", &HostStatus::account_email),
                  optional("accountState", &HostStatus::account_state), optional("link", &HostStatus::link),
                  optional("update", &HostStatus::update), optional("viewers", &HostStatus::viewers));
  }
  bool operator==(const HostStatus&) const = default;
};

// The `progress` of an update download's progress line.
struct DownloadProgress {
  double received = 0;
  std::optional<double> total;

  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("DownloadProgress", required("received", &DownloadProgress::received),
                  optional("total", &DownloadProgress::total));
  }
  // received / total in whole percent, rounded down and held to 0-100;
  // absent without a total, for a total of zero or less, or when either
  // number is not finite.
  std::optional<int> percent() const;
  bool operator==(const DownloadProgress&) const = default;
};

// One line of `update download --json`; every object is one.
struct UpdateLine {
  std::optional<DownloadProgress> progress;

  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("UpdateLine", optional("progress", &UpdateLine::progress));
  }
  bool operator==(const UpdateLine&) const = default;
};

// How far the host can be reached, from its runtime file.
struct Reachability {
  std::string state;  // "anywhere", "limited", "unknown"
  std::optional<std::string> method;
  std::optional<std::int64_t> port;
  std::optional<bool> double_nat;

  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("Reachability", required("state", &Reachability::state),
                  optional("method", &Reachability::method), optional("port", &Reachability::port),
                  optional("doubleNat", &Reachability::double_nat));
  }
  bool operator==(const Reachability&) const = default;
};

// The running agent's runtime file.
struct RuntimeStatus {
  std::optional<std::string> device_id;
  std::optional<double> updated_at_ms;
  std::optional<double> last_heartbeat_ms;
  std::optional<bool> signaling_ready;
  std::optional<Reachability> reachability;

  static constexpr auto json_shape() {
    using namespace qs::protocol::shape;
    return record("RuntimeStatus", optional("deviceId", &RuntimeStatus::device_id),
                  optional("updatedAtMs", &RuntimeStatus::updated_at_ms),
                  optional("lastHeartbeatMs", &RuntimeStatus::last_heartbeat_ms),
                  optional("signalingReady", &RuntimeStatus::signaling_ready),
                  optional("reachability", &RuntimeStatus::reachability));
  }
  bool operator==(const RuntimeStatus&) const = default;
};

// The record read from a whole text (one JSON object).
Result<HostReply> read_host_reply(std::string_view text);
Result<HostStatus> read_host_status(std::string_view text);
Result<RuntimeStatus> read_runtime_status(std::string_view text);
Result<UpdateLine> read_update_line(std::string_view text);

}  // namespace qs::menubar
