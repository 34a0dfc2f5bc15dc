// Data channels (RFC 8831, RFC 8832) over one of our SCTP associations: the
// sans-I/O core. Datagrams of the association and the current time go in
// (`handle_datagram`, `handle_timeout`); datagrams to send, the next deadline
// and channel events come out (`poll_transmit`, `poll_timeout`,
// `poll_event`). No threads, no clock of its own: the driver around it
// (connection.h) or a test calls it, one call at a time.
//
// Stream ids follow the DTLS role: the DTLS client opens channels on even
// ids, the DTLS server on odd ones, so that both sides can open at once.
// Messages carry their kind in the payload protocol identifier: 51 text,
// 53 binary, and 56 / 57 for an empty text / binary message (sent as one zero
// byte). A channel closes by resetting its stream; the peer resets its side
// in reply, and both report the channel closed once the reset is done.
//
//   Channels dc(ChannelsConfig{DtlsRole::Client}, now);
//   auto id = dc.open({.label = "input"});            // DCEP OPEN once connected
//   dc.send(*id, Message::text("hello"));
//   while (auto d = dc.poll_transmit(now)) link.send(*d);
//   while (auto e = dc.poll_event()) ...;             // Connected, ChannelOpen, Message, ...
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "transport/datachannel/dcep.h"

namespace qs::sctp {
class Association;
class Endpoint;
struct Chunks;
}  // namespace qs::sctp

namespace qs::datachannel {

enum class DtlsRole : uint8_t { Client, Server };

struct ChannelsConfig {
  DtlsRole role = DtlsRole::Client;
  // The largest message we accept (our a=max-message-size).
  uint32_t max_message_size = 262144;
  // The largest message the peer accepts (its a=max-message-size; 0: no limit).
  uint64_t remote_max_message_size = 262144;
  // User data per SCTP packet: what fits a DTLS record inside a 1200-byte
  // datagram.
  uint32_t max_payload_size = 1132;
};

struct ChannelInit {
  std::string label;
  std::string protocol;
  Reliability reliability;
  uint16_t priority = kPriorityNormal;
  // A channel both sides agreed on out of band: no DCEP, this stream id.
  std::optional<uint16_t> negotiated_id;
};

enum class ChannelState : uint8_t { Connecting, Open, Closing, Closed };
const char* to_string(ChannelState s);

struct ChannelInfo {
  uint16_t id = 0;
  std::string label;
  std::string protocol;
  Reliability reliability;
  uint16_t priority = kPriorityNormal;
  bool negotiated = false;
  bool remote = false;  // the peer opened it
  ChannelState state = ChannelState::Connecting;
};

struct Message {
  bool binary = true;
  std::vector<uint8_t> data;

  static Message text(std::string_view s) { return {false, std::vector<uint8_t>(s.begin(), s.end())}; }
  static Message bytes(std::vector<uint8_t> b) { return {true, std::move(b)}; }
  std::string_view as_text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
  friend bool operator==(const Message&, const Message&) = default;
};

namespace event {
// The association is up; channels opened so far are being announced.
struct Connected {
  friend bool operator==(const Connected&, const Connected&) = default;
};
// The peer opened a channel (it is open; a ChannelOpen follows).
struct IncomingChannel {
  uint16_t id;
  friend bool operator==(const IncomingChannel&, const IncomingChannel&) = default;
};
struct ChannelOpen {
  uint16_t id;
  friend bool operator==(const ChannelOpen&, const ChannelOpen&) = default;
};
struct MessageReceived {
  uint16_t id;
  Message message;
  friend bool operator==(const MessageReceived&, const MessageReceived&) = default;
};
// The channel's buffered amount fell to its low threshold.
struct BufferedAmountLow {
  uint16_t id;
  friend bool operator==(const BufferedAmountLow&, const BufferedAmountLow&) = default;
};
struct ChannelClosed {
  uint16_t id;
  friend bool operator==(const ChannelClosed&, const ChannelClosed&) = default;
};
// The association ended (or never came up); every channel closed before it.
struct Disconnected {
  std::string reason;
  friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
}  // namespace event

using Event = std::variant<event::Connected, event::IncomingChannel, event::ChannelOpen, event::MessageReceived,
                           event::BufferedAmountLow, event::ChannelClosed, event::Disconnected>;

struct ChannelsStats {
  uint64_t messages_sent = 0;
  uint64_t messages_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t dcep_errors = 0;       // malformed or unexpected DCEP messages dropped
  uint64_t dropped_messages = 0;  // user messages for no channel, or of an unknown kind
};

class Channels {
 public:
  // A DTLS client starts the association (its INIT goes out at once); a
  // server waits for the peer's INIT.
  Channels(ChannelsConfig config, Instant now);
  ~Channels();
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  void handle_datagram(Instant now, std::span<const uint8_t> datagram);
  std::optional<std::vector<uint8_t>> poll_transmit(Instant now);
  std::optional<Instant> poll_timeout() const;
  void handle_timeout(Instant now);
  std::optional<Event> poll_event();

  // A new channel: announced to the peer with DCEP as soon as the association
  // is up (at once when it is), or, when negotiated, open without a word.
  Result<uint16_t> open(const ChannelInit& init);
  // Queues one message. Refused on a channel that is not open, or above the
  // peer's message-size limit.
  Result<void> send(uint16_t id, const Message& message);
  // Resets the channel's stream once what is queued has been sent.
  Result<void> close(uint16_t id);
  // Ends the association gracefully (every channel closes).
  void shutdown();
  // Whether the channel's messages are taken from the association. While
  // they are not, they wait there and fill its receive window, so that the
  // peer stops sending (the driver's back-pressure on a reader that falls
  // behind). On by default; turning it on hands out what has waited.
  void set_reading(uint16_t id, bool on);

  Result<uint64_t> buffered_amount(uint16_t id) const;
  Result<void> set_buffered_amount_low_threshold(uint16_t id, uint64_t threshold);
  std::optional<ChannelInfo> info(uint16_t id) const;
  bool is_connected() const;
  const ChannelsStats& stats() const { return stats_; }

 private:
  struct Channel {
    ChannelInfo info;
    bool awaiting_ack = false;
    bool announced = false;  // DCEP OPEN sent (or negotiated stream made)
    uint64_t low_threshold = 0;
    // DCEP bytes the association still buffers: not part of the buffered
    // amount we report.
    uint64_t dcep_unacked = 0;
    // User data was queued since the last low-buffer event.
    bool sent_since_low = false;
    bool reading = true;
  };

  void drain_association();
  void on_connected();
  void on_data_ready(uint16_t id);
  void on_stream_closed(uint16_t id);
  void deliver(uint16_t id, const sctp::Chunks& chunks);
  void handle_dcep(uint16_t id, std::span<const uint8_t> bytes);
  Result<void> announce(Channel& c);
  void apply_reliability(const Channel& c, bool ordered_for_now);
  void close_all(const std::string& reason);
  std::optional<uint16_t> free_id() const;

  ChannelsConfig config_;
  std::unique_ptr<sctp::Endpoint> endpoint_;
  std::unique_ptr<sctp::Association> association_;
  std::map<uint16_t, Channel> channels_;
  // Messages that came on a stream no channel has yet (a negotiated channel
  // the peer used first), up to a few per stream.
  std::map<uint16_t, std::vector<Message>> early_;
  std::deque<Event> events_;
  std::deque<std::vector<uint8_t>> transmits_;
  ChannelsStats stats_;
  bool connected_ = false;
  bool disconnected_ = false;
};

}  // namespace qs::datachannel
