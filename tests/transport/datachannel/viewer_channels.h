// Shared by the data-channel tests: the viewer's four channels with their
// options, and awaitable steps to open them, accept the peer's and read the
// next message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/datachannel/connection.h"

namespace qs::datachannel::testing {

inline const std::vector<std::pair<std::string, Reliability>> kViewerChannels = {
    {"exchange", {}}, {"motion-v1", {false, 0, std::nullopt}}, {"input", {}}, {"control", {}}};

// Opens the viewer's channels in order on `c`.
inline Task<std::vector<std::shared_ptr<DataChannel>>> open_all(std::shared_ptr<Connection> c) {
  std::vector<std::shared_ptr<DataChannel>> out;
  for (const auto& [label, reliability] : kViewerChannels) {
    // The awaitable apart from its co_await (co_await temporaries: see base/async.h).
    ChannelInit init{label, "", reliability, kPriorityNormal, std::nullopt};
    auto opening = c->open(std::move(init));
    auto ch = co_await std::move(opening);
    if (ch) out.push_back(*ch);
  }
  co_return out;
}

// The channels the peer opened, after its Connected event.
inline Task<std::vector<std::shared_ptr<DataChannel>>> accept(std::shared_ptr<Connection> c, size_t n) {
  std::vector<std::shared_ptr<DataChannel>> out;
  while (out.size() < n) {
    auto e = co_await c->next_event();
    if (!e) break;
    if (auto* ch = std::get_if<std::shared_ptr<DataChannel>>(&*e)) out.push_back(*ch);
  }
  co_return out;
}

// Skips Open and low-buffer events; the next message, or none at Closed.
inline Task<std::optional<Message>> next_message(std::shared_ptr<DataChannel> ch) {
  while (auto e = co_await ch->next_event()) {
    if (auto* m = std::get_if<Message>(&*e)) co_return *m;
    if (std::holds_alternative<channel_event::Closed>(*e)) co_return std::nullopt;
  }
  co_return std::nullopt;
}

}  // namespace qs::datachannel::testing
