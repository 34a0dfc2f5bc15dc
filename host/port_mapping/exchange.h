// One request-answer exchange with a router, with retries, as a sans-I/O
// core: the caller sends what `poll_transmit` hands out, feeds every
// datagram from the gateway to `handle_input` and calls `handle_timeout`
// when `deadline` has passed. No threads, no sockets, time passed in.
//
// Schedule: the request is sent, then answers are awaited for `first_wait`;
// each time the wait runs out the wait doubles and the request is sent
// again, until `tries` sends have had their wait. Creating a mapping uses
// 250 ms × 3 (waits 250, 500, 1000 ms: a silent gateway costs 1.75 s),
// removing one 250 ms × 2 (0.75 s).
//
// Datagrams the classifier ignores (foreign, malformed, another nonce)
// neither shorten nor extend the wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/encoding.h"

namespace qs::host::port_mapping {

struct RetryPolicy {
  Duration first_wait{};
  std::uint32_t tries = 0;  // number of sends
};
inline constexpr RetryPolicy kCreatePolicy{std::chrono::milliseconds(250), 3};
inline constexpr RetryPolicy kRemovePolicy{std::chrono::milliseconds(250), 2};

// Answers longer than this are cut to it before they are classified (the
// largest PCP message).
inline constexpr std::size_t kReceiveBuffer = 1100;

// What the socket loop drives, whatever the answer type.
class ExchangeCore {
 public:
  virtual ~ExchangeCore() = default;
  virtual void start(Instant now) = 0;
  virtual std::optional<Bytes> poll_transmit() = 0;
  virtual void handle_io_error() = 0;
  virtual void handle_input(Instant now, ByteView datagram) = 0;
  virtual void handle_timeout(Instant now) = 0;
  virtual std::optional<Instant> deadline() const = 0;
  virtual bool finished() const = 0;
};

template <class Answer>
class Exchange final : public ExchangeCore {
 public:
  // Returns the classified answer, or nothing for a datagram to ignore.
  using Classifier = std::function<std::optional<Answer>(ByteView)>;

  Exchange(Bytes request, RetryPolicy policy, Classifier classify)
      : request_(std::move(request)), policy_(policy), classify_(std::move(classify)) {}

  // Makes the first send due (or ends at once when `tries` is 0).
  void start(Instant now) override {
    wait_ = policy_.first_wait;
    if (policy_.tries == 0) {
      finished_ = true;
      return;
    }
    send(now);
  }

  // The request to send now, once per due send.
  std::optional<Bytes> poll_transmit() override {
    if (!transmit_due_) return std::nullopt;
    transmit_due_ = false;
    return request_;
  }

  // A send or receive error ends the exchange with no answer.
  void handle_io_error() override { finish(std::nullopt); }

  void handle_input(Instant /*now*/, ByteView datagram) override {
    if (finished_) return;
    if (datagram.size() > kReceiveBuffer) datagram = datagram.first(kReceiveBuffer);
    if (auto answer = classify_(datagram)) finish(std::move(answer));
  }

  void handle_timeout(Instant now) override {
    if (finished_ || now < deadline_) return;
    wait_ *= 2;
    if (sends_ < policy_.tries) {
      send(now);
    } else {
      finish(std::nullopt);
    }
  }

  // When the caller must call `handle_timeout` next; none once finished.
  std::optional<Instant> deadline() const override {
    if (finished_) return std::nullopt;
    return deadline_;
  }

  bool finished() const override { return finished_; }
  // The classified answer; nothing when no answer came (or none yet).
  const std::optional<Answer>& answer() const { return answer_; }
  std::uint32_t sends() const { return sends_; }

 private:
  void send(Instant now) {
    ++sends_;
    transmit_due_ = true;
    deadline_ = now + wait_;
  }
  void finish(std::optional<Answer> answer) {
    finished_ = true;
    transmit_due_ = false;
    answer_ = std::move(answer);
  }

  Bytes request_;
  RetryPolicy policy_;
  Classifier classify_;
  Duration wait_{};
  Instant deadline_{};
  std::uint32_t sends_ = 0;
  bool transmit_due_ = false;
  bool finished_ = false;
  std::optional<Answer> answer_;
};

}  // namespace qs::host::port_mapping
