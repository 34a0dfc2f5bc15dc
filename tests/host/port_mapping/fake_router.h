// A scripted PCP/NAT-PMP router on a loopback address (127.0.0.N), for
// tests: answers each request with what the script returns and records the
// requests; plus builders of its answers.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "host/port_mapping/router_steps.h"
#include "tests/support/udp_socket.h"
#include "tools/local-services/activity.h"

namespace qs::host::port_mapping {

// Answers each request with what `reply` returns (nothing: stays silent),
// until the test ends; records the requests.
class FakeRouter {
 public:
  using Reply = std::function<std::optional<Bytes>(const Bytes& request)>;
  FakeRouter(std::uint8_t host, Reply reply) : FakeRouter(SocketAddr(IpAddr::v4(127, 0, 0, host), 0), std::move(reply)) {}
  FakeRouter(SocketAddr at, Reply reply) : socket_(at), watch_(socket_.fd()), reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (!socket_.wait_readable(std::chrono::milliseconds(50))) continue;
        local_services::Activity::Busy busy;
        auto got = socket_.receive(std::chrono::milliseconds(0));
        if (!got) continue;
        requests_.push_back(got->second);
        if (auto r = reply_(got->second)) socket_.send(got->first, *r);
      }
    });
  }
  ~FakeRouter() { join(); }
  void join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  RouterTarget target() const { return {socket_.local().ip(), socket_.local().port()}; }
  // Valid after join().
  const std::vector<Bytes>& requests() const { return requests_; }

 private:
  test::UdpSocket socket_;
  local_services::Activity::Watch watch_;  // from before the thread runs
  Reply reply_;
  std::atomic<bool> stop_{false};
  std::vector<Bytes> requests_;
  std::thread thread_;
};

// A PCP MAP answer to `request` with result code, lifetime, port and IPv4.
inline Bytes pcp_reply(const Bytes& request, std::uint8_t code, std::uint32_t lifetime, std::uint16_t port,
                std::array<std::uint8_t, 4> ip) {
  Bytes b = request;
  b[1] = 0x81;
  b[3] = code;
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(lifetime >> (24 - 8 * i));
  b[42] = static_cast<std::uint8_t>(port >> 8);
  b[43] = static_cast<std::uint8_t>(port);
  std::copy(ip.begin(), ip.end(), b.begin() + 56);
  return b;
}

inline Bytes nat_pmp_reply(std::uint8_t op, std::uint16_t code, Bytes tail) {
  Bytes b{0, op, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code), 0, 0, 0x10, 0};
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

}  // namespace qs::host::port_mapping
