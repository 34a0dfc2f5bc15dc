// The standard stages of the interceptor chain: NACK generation (receive
// side) and NACK answers (send side), sender and receiver reports,
// transport-wide feedback for incoming streams and the transport-wide
// numbering of outgoing packets. Each acts only on the streams bound to it
// that negotiated what it needs (the "nack" feedback, the transport-wide
// extension) and passes every packet on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "transport/rtp/interceptor.h"
#include "transport/rtp/twcc.h"
#include "transport/system_instant.h"

namespace qs::rtp {

// Which sequence numbers of one stream arrived, over the last `size` numbers.
class ReceiveLog {
 public:
  // `size`: a power of two from 64 to 32768.
  explicit ReceiveLog(size_t size);
  void add(uint16_t seq);
  bool received(uint16_t seq) const;
  // The numbers missing after the last run of consecutive arrivals, up to
  // the highest one received less `skip_last_n`, oldest first.
  std::vector<uint16_t> missing(uint16_t skip_last_n = 0) const;
  // As `missing`, leaving out the numbers already asked for `max_requests`
  // times (0: no limit) and those last asked for less than `spacing` before
  // `now`, and counting this request for the rest.
  std::vector<uint16_t> request_missing(uint16_t skip_last_n, uint32_t max_requests, Instant now = {},
                                        Duration spacing = Duration::zero());

 private:
  bool get(uint16_t seq) const { return bits_[(seq % size_) / 64] >> (seq % 64) & 1; }
  void put(uint16_t seq, bool on);
  size_t size_;
  std::vector<uint64_t> bits_;
  // Requests made per missing number and when the last one went, by slot
  // (allocated on first use); a slot's count starts again when its number is
  // marked missing afresh.
  std::vector<uint8_t> requests_;
  std::vector<Instant> asked_at_;
  bool started_ = false;
  uint16_t end_ = 0;
  uint16_t last_consecutive_ = 0;
};

// A stage that acts every interval once something has armed it; its
// deadline joins the chain's.
class PeriodicStage : public Interceptor {
 public:
  std::optional<Instant> poll_timeout() override { return earliest(deadline_); }

 protected:
  explicit PeriodicStage(Duration interval) : interval_(interval) {}
  // Starts the period at `now` unless it runs already.
  void arm(Instant now) {
    if (!deadline_) deadline_ = now + interval_;
  }
  // Whether the deadline has come; if so the next one is an interval away.
  bool due(Instant now) {
    if (!deadline_ || now < *deadline_) return false;
    deadline_ = now + interval_;
    return true;
  }

 private:
  Duration interval_;
  std::optional<Instant> deadline_;
};

struct NackGeneratorOptions {
  size_t size = 512;  // history, in packets (a power of two, 64-32768)
  Duration interval = std::chrono::milliseconds(100);
  uint16_t skip_last_n = 0;
  uint32_t sender_ssrc = 0;
  // Requests for one lost packet before it is given up (0: as long as it is
  // in the history).
  uint32_t max_requests = 0;
  // The path's round trip as the receiver knows it now (zero: unknown). A
  // number already asked for is asked again only once a round trip has
  // passed: a request sooner than the answer to the last one could come
  // back brings the same packet twice, into a path that is already losing.
  std::function<Duration()> round_trip = nullptr;
};

// Receive side: asks for the missing packets of every remote stream with
// "nack" feedback, one generic NACK per stream every interval.
class NackGenerator final : public PeriodicStage {
 public:
  static error::Result<std::unique_ptr<NackGenerator>> create(NackGeneratorOptions options = {});
  std::string_view name() const override { return "nack-generator"; }
  error::Result<void> handle_read(Message m) override;
  error::Result<void> handle_timeout(Instant now) override;
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(const StreamInfo& info) override;

 private:
  explicit NackGenerator(NackGeneratorOptions o) : PeriodicStage(o.interval), options_(o) {}
  NackGeneratorOptions options_;
  std::map<uint32_t, ReceiveLog> streams_;
};

struct NackResponderOptions {
  size_t size = 1024;  // packets kept per stream (a power of two, 1-32768)
};

// Send side: keeps the last packets of every local stream with "nack"
// feedback and sends again those a generic NACK asks for, unchanged (same
// sequence number, same header extensions).
class NackResponder final : public Interceptor {
 public:
  static error::Result<std::unique_ptr<NackResponder>> create(NackResponderOptions options = {});
  std::string_view name() const override { return "nack-responder"; }
  error::Result<void> handle_write(Message m) override;
  error::Result<void> handle_read(Message m) override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(const StreamInfo& info) override;

 private:
  explicit NackResponder(NackResponderOptions o) : options_(o) {}
  NackResponderOptions options_;
  std::map<uint32_t, std::vector<std::optional<Message>>> streams_;
};

struct SenderReportOptions {
  Duration interval = std::chrono::seconds(1);
  // Wall-clock anchor for the NTP times; the system clocks when absent.
  std::optional<time::SystemInstant> wall;
};

// Send side: counts the packets and payload bytes of every local stream and
// sends a sender report for each stream that has sent, every interval.
class SenderReportStage final : public PeriodicStage {
 public:
  explicit SenderReportStage(SenderReportOptions options = {});
  std::string_view name() const override { return "sender-report"; }
  error::Result<void> handle_write(Message m) override;
  error::Result<void> handle_timeout(Instant now) override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(const StreamInfo& info) override;

  struct StreamStats {
    uint32_t clock_rate = 0;
    uint32_t packets = 0;
    uint32_t octets = 0;
    bool sent = false;
    uint32_t last_timestamp = 0;
    Instant last_time{};
  };
  const std::map<uint32_t, StreamStats>& stats() const { return streams_; }

 private:
  SenderReportOptions options_;
  time::SystemInstant wall_;
  std::map<uint32_t, StreamStats> streams_;
};

struct ReceiverReportOptions {
  Duration interval = std::chrono::seconds(1);
  uint32_t sender_ssrc = 0;
};

// Receive side: keeps loss, the extended highest sequence number and the
// interarrival jitter of every remote stream (RFC 3550) and the time of its
// last sender report, and sends receiver reports every interval.
class ReceiverReportStage final : public PeriodicStage {
 public:
  explicit ReceiverReportStage(ReceiverReportOptions options = {})
      : PeriodicStage(options.interval), options_(options) {}
  std::string_view name() const override { return "receiver-report"; }
  error::Result<void> handle_read(Message m) override;
  error::Result<void> handle_timeout(Instant now) override;
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(const StreamInfo& info) override;

  struct StreamStats {
    uint32_t clock_rate = 0;
    bool started = false;
    uint16_t base_seq = 0;
    uint16_t max_seq = 0;
    uint32_t cycles = 0;
    uint64_t received = 0;
    uint64_t expected_prior = 0;
    uint64_t received_prior = 0;
    Instant first_arrival{};
    int64_t last_arrival_units = 0;
    uint32_t last_timestamp = 0;
    double jitter = 0;
    std::optional<uint32_t> last_sender_report;
    Instant last_sender_report_time{};
  };
  const std::map<uint32_t, StreamStats>& stats() const { return streams_; }

 private:
  rtcp::ReceptionReport report(uint32_t ssrc, StreamStats& s, Instant now);
  ReceiverReportOptions options_;
  std::map<uint32_t, StreamStats> streams_;
};

struct TwccFeedbackOptions {
  Duration interval = std::chrono::milliseconds(100);
  uint32_t sender_ssrc = 0;
};

// Receive side: records the transport-wide number and arrival time of each
// packet of the remote streams that negotiated the extension and sends
// transport-wide feedback every interval.
class TwccFeedbackStage final : public PeriodicStage {
 public:
  explicit TwccFeedbackStage(TwccFeedbackOptions options = {})
      : PeriodicStage(options.interval), options_(options), recorder_(options.sender_ssrc) {}
  std::string_view name() const override { return "twcc-feedback"; }
  error::Result<void> handle_read(Message m) override;
  error::Result<void> handle_timeout(Instant now) override;
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(const StreamInfo& info) override;

 private:
  TwccFeedbackOptions options_;
  TwccRecorder recorder_;
  std::map<uint32_t, uint8_t> streams_;  // SSRC -> extension id
  std::optional<Instant> epoch_;
};

// Send side: gives every packet of the local streams that negotiated the
// transport-wide extension the next transport-wide number (one counter for
// all streams). Packets sent again by stages inside it keep their number.
class TwccSequenceStage final : public Interceptor {
 public:
  explicit TwccSequenceStage(uint16_t first = 0) : next_sequence_(first) {}
  std::string_view name() const override { return "twcc-sequence"; }
  error::Result<void> handle_write(Message m) override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(const StreamInfo& info) override;

 private:
  uint16_t next_sequence_;
  std::map<uint32_t, uint8_t> streams_;
};

}  // namespace qs::rtp
