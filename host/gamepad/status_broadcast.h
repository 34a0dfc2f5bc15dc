// The controller status broadcast: every `PadStatus` the passthrough reports
// goes to each subscriber's queue of 16 (a subscriber that lags loses the
// newest statuses, never blocks the passthrough thread). Sessions subscribe
// and pass the statuses to their viewer.
#pragma once

#include <mutex>
#include <vector>

#include "base/channel.h"
#include "host/gamepad/passthrough.h"

namespace qs::host::gamepad {

class StatusBroadcast {
 public:
  static constexpr std::size_t kRoom = 16;

  Receiver<PadStatus> subscribe() {
    auto [tx, rx] = channel<PadStatus>(kRoom);
    std::lock_guard lock(mu_);
    subscribers_.push_back(std::move(tx));
    return std::move(rx);
  }

  void publish(const PadStatus& status) {
    std::lock_guard lock(mu_);
    std::erase_if(subscribers_, [&](Sender<PadStatus>& s) {
      PadStatus copy = status;
      return s.try_send(std::move(copy)) == SendResult::Closed;
    });
  }

  // The observer that feeds this broadcast.
  static PadObserver observer_of(std::shared_ptr<StatusBroadcast> b) {
    return std::make_shared<const std::function<void(const PadStatus&)>>(
        [b = std::move(b)](const PadStatus& s) { b->publish(s); });
  }

 private:
  std::mutex mu_;
  std::vector<Sender<PadStatus>> subscribers_;
};

}  // namespace qs::host::gamepad
