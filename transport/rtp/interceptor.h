// The interceptor chain: the ordered stages every RTP and RTCP packet of a
// peer connection passes through, sans-I/O. The connection drives the
// outermost stage; each stage owns the next one and ends in a terminal stage
// that holds what has come through.
//
//   write path:  handle_write(message)  outermost -> innermost -> terminal
//                poll_write()           hands out one leaving packet: each
//                                       stage first hands out what it made
//                                       itself (reports, resends), then what
//                                       the stage inside it hands out; a
//                                       stage may change or drop a packet as
//                                       it leaves (the "leaving" hook)
//   read path:   handle_read(message)   outermost -> innermost -> terminal
//                poll_read()            hands out one delivered packet
//   timers:      poll_timeout()         the earliest deadline of all stages
//                handle_timeout(now)    every stage, outermost first
//   streams:     bind/unbind_local_stream, bind/unbind_remote_stream
//
// A connection writes a packet with handle_write, then sends every packet
// poll_write hands out; it gives each received packet to handle_read, takes
// the delivered ones from poll_read and sends what poll_write then has (NACK
// answers, feedback); it calls handle_timeout at poll_timeout's deadline.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "transport/error.h"
#include "transport/rtp/packet.h"
#include "transport/rtp/rtcp.h"
#include "transport/transport_context.h"

namespace qs::rtp {

struct RtcpFeedback {
  std::string type;       // "nack", "transport-cc", "ccm", "goog-remb"
  std::string parameter;  // "", "pli", "fir"
  friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

struct HeaderExtensionId {
  std::string uri;
  uint8_t id = 0;
  friend bool operator==(const HeaderExtensionId&, const HeaderExtensionId&) = default;
};

// What the connection tells the stages about one local (sent) or remote
// (received) stream when it binds it.
struct StreamInfo {
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  std::string mime_type;  // "video/H264"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<RtcpFeedback> rtcp_feedback;
  std::vector<HeaderExtensionId> header_extensions;
  // The repair (FlexFEC) stream that protects this one, when negotiated.
  std::optional<uint32_t> ssrc_fec;
  std::optional<uint8_t> payload_type_fec;
  // The retransmission stream, when negotiated.
  std::optional<uint32_t> ssrc_rtx;
  std::optional<uint8_t> payload_type_rtx;

  bool has_feedback(std::string_view type, std::string_view parameter = {}) const;
  // The id negotiated for an extension URI, if any (1-255).
  std::optional<uint8_t> extension_id(std::string_view uri) const;
};

using MessageBody = std::variant<Packet, rtcp::Compound>;

// One packet on its way through the chain, with the time it was handed in
// (or made) and where it came from or goes to.
struct Message {
  Instant now{};
  transport::TransportContext transport;
  MessageBody body;

  Packet* rtp() { return std::get_if<Packet>(&body); }
  const Packet* rtp() const { return std::get_if<Packet>(&body); }
  rtcp::Compound* rtcp() { return std::get_if<rtcp::Compound>(&body); }
  const rtcp::Compound* rtcp() const { return std::get_if<rtcp::Compound>(&body); }
};

class Interceptor {
 public:
  virtual ~Interceptor() = default;

  // The stage's name in diagnostics and order checks.
  virtual std::string_view name() const = 0;

  virtual error::Result<void> handle_write(Message m);
  virtual std::optional<Message> poll_write();
  virtual error::Result<void> handle_read(Message m);
  virtual std::optional<Message> poll_read();
  virtual error::Result<void> handle_timeout(Instant now);
  virtual std::optional<Instant> poll_timeout();

  virtual void bind_local_stream(const StreamInfo& info);
  virtual void unbind_local_stream(const StreamInfo& info);
  virtual void bind_remote_stream(const StreamInfo& info);
  virtual void unbind_remote_stream(const StreamInfo& info);
  // Drops every queued packet of this stage and the ones inside it.
  virtual void close();

  // The stage inside this one (nullptr for the terminal stage; a stage with
  // nothing inside it keeps what reaches it, as the terminal stage does).
  Interceptor* next() { return next_.get(); }
  const Interceptor* next() const { return next_.get(); }
  // Places `next` inside this stage; returns the stage that was there.
  std::unique_ptr<Interceptor> set_next(std::unique_ptr<Interceptor> next);

 protected:
  // Packets this stage made itself, handed out by poll_write before the
  // inner stages' packets.
  void queue_write(Message m) { own_writes_.push_back(std::move(m)); }
  // Packets this stage delivers itself, handed out by poll_read before the
  // inner stages' packets.
  void queue_read(Message m) { own_reads_.push_back(std::move(m)); }
  // The earlier of a stage's own deadline and the inner stages'.
  std::optional<Instant> earliest(std::optional<Instant> own);

  std::unique_ptr<Interceptor> next_;

 private:
  std::deque<Message> own_writes_;
  std::deque<Message> own_reads_;
};

// The innermost stage: keeps what reaches it for poll_write and poll_read
// (what every stage does with nothing inside it).
class NoopEnd final : public Interceptor {
 public:
  std::string_view name() const override { return "end"; }
};

// Links `stages`, outermost first, in front of a terminal stage and returns
// the outermost (the terminal stage alone for an empty list).
std::unique_ptr<Interceptor> build_chain(std::vector<std::unique_ptr<Interceptor>> outermost_first);

// The stages' names from the outermost inwards, the terminal stage last.
std::vector<std::string> chain_names(const Interceptor& outermost);

// Stage factories in chain order, outermost first: one registry serves every
// connection, each build makes fresh stages.
class Registry {
 public:
  using Factory = std::function<std::unique_ptr<Interceptor>()>;
  void add(Factory f) { factories_.push_back(std::move(f)); }
  size_t size() const { return factories_.size(); }
  std::unique_ptr<Interceptor> build() const;

 private:
  std::vector<Factory> factories_;
};

}  // namespace qs::rtp
