// Two data-channel cores joined by an in-memory link on virtual time: the
// link drops datagrams by a seeded coin or a test's filter, and delivers the
// rest after a fixed delay.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <random>
#include <vector>

#include "transport/datachannel/channels.h"

namespace qs::datachannel::testing {

using namespace std::chrono_literals;

class Pair {
 public:
  struct Side {
    std::unique_ptr<Channels> core;
    std::vector<Event> events;
    // Datagrams on their way to this side: (arrival, bytes).
    std::deque<std::pair<Instant, std::vector<uint8_t>>> inbound;
  };

  explicit Pair(ChannelsConfig client_config = {}, ChannelsConfig server_config = {}) {
    client_config.role = DtlsRole::Client;
    server_config.role = DtlsRole::Server;
    client.core = std::make_unique<Channels>(client_config, now);
    server.core = std::make_unique<Channels>(server_config, now);
  }

  Instant now = Instant{} + std::chrono::hours(1);
  Side client;
  Side server;
  double loss = 0;  // both directions
  std::function<bool(const std::vector<uint8_t>&)> drop_to_server;
  std::function<bool(const std::vector<uint8_t>&)> drop_to_client;
  Duration delay = 5ms;
  std::mt19937_64 rng{12345};

  // Moves datagrams and runs timers until nothing is in flight and no timer
  // falls due within `horizon`.
  void run(Duration horizon = 1s) {
    Instant end = now + horizon;
    for (int guard = 0; guard < 1000000; ++guard) {
      flush(client, server, drop_to_server);
      flush(server, client, drop_to_client);
      std::optional<Instant> next;
      auto consider = [&](std::optional<Instant> t) {
        if (t && (!next || *t < *next)) next = t;
      };
      for (Side* s : {&client, &server}) {
        if (!s->inbound.empty()) consider(s->inbound.front().first);
        consider(s->core->poll_timeout());
      }
      if (!next || *next > end) {
        collect();
        return;
      }
      now = std::max(now, *next);
      for (Side* s : {&client, &server}) {
        while (!s->inbound.empty() && s->inbound.front().first <= now) {
          auto d = std::move(s->inbound.front().second);
          s->inbound.pop_front();
          s->core->handle_datagram(now, d);
        }
        if (auto t = s->core->poll_timeout(); t && *t <= now) s->core->handle_timeout(now);
      }
      collect();
    }
    ADD_FAILURE() << "the pair did not settle";
  }

  void connect() {
    run();
    ASSERT_TRUE(client.core->is_connected());
    ASSERT_TRUE(server.core->is_connected());
  }

  template <class E>
  static std::vector<E> all(const Side& s) {
    std::vector<E> out;
    for (const auto& e : s.events) {
      if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }

  static std::vector<Message> messages(const Side& s, uint16_t id) {
    std::vector<Message> out;
    for (const auto& m : all<event::MessageReceived>(s)) {
      if (m.id == id) out.push_back(m.message);
    }
    return out;
  }

  // The id of the channel the peer opened with this label.
  static std::optional<uint16_t> incoming(const Side& s, const std::string& label) {
    for (const auto& in : all<event::IncomingChannel>(s)) {
      auto info = s.core->info(in.id);
      if (info && info->label == label) return in.id;
    }
    return std::nullopt;
  }

 private:
  void flush(Side& from, Side& to, const std::function<bool(const std::vector<uint8_t>&)>& drop) {
    while (auto d = from.core->poll_transmit(now)) {
      if (drop && drop(*d)) continue;
      if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < loss) continue;
      to.inbound.emplace_back(now + delay, std::move(*d));
    }
  }

  void collect() {
    for (Side* s : {&client, &server}) {
      while (auto e = s->core->poll_event()) s->events.push_back(std::move(*e));
    }
  }
};

}  // namespace qs::datachannel::testing
