// A multicast-DNS responder stand-in for tests, on a loopback port of its
// own (which the code under test is told is the group's): it answers the A
// questions of one-shot queries for one name, on a thread of its own, and
// counts the queries for that name it sees. No real multicast is involved.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/udp_socket.h"
#include "transport/ice/dns_message.h"
#include "transport/socket_addr.h"

namespace qs::ice::testing {

class MdnsResponder {
 public:
  // Answers with `ip` when `answer`, else only counts the queries.
  MdnsResponder(std::string name, transport::IpAddr ip, bool answer)
      : name_(std::move(name)), ip_(ip), answer_(answer) {
    thread_ = std::thread([this] { serve(); });
  }
  ~MdnsResponder() {
    stop_ = true;
    thread_.join();
  }
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  // Where queries go (a loopback address standing in for the group).
  transport::SocketAddr group() const { return socket_.local(); }
  int queries() const { return queries_; }

 private:
  void serve() {
    while (!stop_) {
      auto got = socket_.receive(std::chrono::milliseconds(50));
      if (!got) continue;
      auto query = dns::parse_message(got->second);
      if (!query || query->is_response()) continue;
      bool asked = false;
      for (const auto& q : query->questions) asked = asked || (q.type == dns::kTypeA && dns::same_name(q.name, name_));
      if (!asked) continue;
      ++queries_;
      if (!answer_) continue;
      dns::Message reply;
      reply.flags = 0x8400;  // an authoritative response
      const auto o = ip_.v4_octets();
      reply.answers.push_back({name_, dns::kTypeA, dns::kClassIn, 120, {o.begin(), o.end()}});
      socket_.send(got->first, *dns::encode_message(reply));
    }
  }

  std::string name_;
  transport::IpAddr ip_;
  bool answer_;
  test::UdpSocket socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace qs::ice::testing
