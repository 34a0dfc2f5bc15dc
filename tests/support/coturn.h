// coturn (test-only reference TURN server) started by a test on 127.0.0.1
// with a free port, long-term credentials (alice / secret, realm
// "quillstone.test") and relayed addresses on loopback. UDP only unless a
// test asks for TCP (on the same port) and TLS listeners (on a port of its
// own, with a certificate the test names).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "base/process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/udp_socket.h"
#include "transport/ice/stun.h"

namespace qs::test {

using namespace std::chrono_literals;
using transport::IpAddr;
using transport::SocketAddr;

inline constexpr const char* kTurnServer = "/usr/bin/turnserver";

// One coturn process for the whole suite.
class Coturn {
 public:
  struct Listeners {
    bool tcp = false;
    bool tls = false;
    std::string certificate;  // PEM files of the TLS listener
    std::string private_key;
    // Where relayed addresses are allocated (also listened on): an
    // address of a network the test built, for peers outside loopback.
    std::string relay_ip = "127.0.0.1";
  };

  // `extra` holds further configuration lines.
  static Coturn* start(const std::string& extra = {}) { return start(extra, Listeners()); }
  static Coturn* start(const std::string& extra, Listeners listeners) {
    auto c = std::make_unique<Coturn>();
    c->listeners_ = std::move(listeners);
    {
      // Ports free at this moment (coturn binds them right after).
      UdpSocket probe;
      c->port_ = probe.local().port();
      UdpSocket probe_tls;
      c->tls_port_ = probe_tls.local().port();
    }
    const std::string conf = fmt_config(*c) + extra;
    write_file(c->dir_.path("turnserver.conf"), conf);
    auto null = open_dev_null();
    if (!null) return nullptr;
    SpawnOptions o;
    o.argv = {kTurnServer, "-c", c->dir_.path("turnserver.conf")};
    o.search_path = false;
    o.fds = {{0, null->get()}, {1, null->get()}, {2, null->get()}};
    auto child = spawn(o);
    if (!child) return nullptr;
    c->child_ = std::move(*child);
    if (!c->wait_ready()) {
      std::cerr << "coturn did not answer; its log:\n" << c->log() << "\n";
      return nullptr;
    }
    return c.release();
  }

  ~Coturn() {
    if (child_.pid() > 0 && !child_.reaped()) {
      (void)child_.signal(SIGTERM);
      (void)child_.wait();
    }
  }

  SocketAddr address() const { return SocketAddr(IpAddr::v4_loopback(), port_); }
  std::string url() const { return "turn:" + address().to_string() + "?transport=udp"; }
  // The TLS listener (when started with one).
  std::uint16_t tls_port() const { return tls_port_; }
  std::string log() const { return read_file(dir_.path("turn.log")); }

 private:
  static std::string fmt_config(const Coturn& c) {
    const std::string& relay = c.listeners_.relay_ip;
    return "listening-ip=127.0.0.1\n" + (relay == "127.0.0.1" ? std::string() : "listening-ip=" + relay + "\n") +
           "relay-ip=" + relay + "\n"
           "listening-port=" + std::to_string(c.port_) + "\n"
           "relay-threads=1\n"
           "lt-cred-mech\n"
           "user=alice:secret\n"
           "realm=quillstone.test\n"
           "no-cli\n" +
           (c.listeners_.tls ? "tls-listening-port=" + std::to_string(c.tls_port_) + "\n" +
                                   "cert=" + c.listeners_.certificate + "\n" +
                                   "pkey=" + c.listeners_.private_key + "\n"
                             : std::string("no-tls\n")) +
           "no-dtls\n" + std::string(c.listeners_.tcp || c.listeners_.tls ? "" : "no-tcp\n") +
           "allow-loopback-peers\n"
           "log-file=" + c.dir_.path("turn.log") + "\n"
           "simple-log\n"
           "pidfile=" + c.dir_.path("turnserver.pid") + "\n"
           "userdb=" + c.dir_.path("turndb") + "\n";
  }

  // Ready once it answers a Binding request (within 10 s). The request is
  // sent again with the same transaction id, so a late answer to an
  // earlier copy counts too.
  bool wait_ready() {
    UdpSocket s;
    const ice::stun::Message req(ice::stun::Class::Request, ice::stun::kBinding);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto st = child_.try_wait(); !st || st->has_value()) return false;
      s.send(address(), req.encode());
      if (auto got = s.receive(200ms)) {
        auto m = ice::stun::Message::decode(got->second);
        if (m && m->transaction_id() == req.transaction_id()) return true;
      }
    }
    return false;
  }

 public:
  TempFolder dir_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  Listeners listeners_;
  Child child_;
};

// A test suite sharing one coturn, started with the suite; each test fails
// with a clear message when coturn is missing or did not start.
class CoturnSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::filesystem::exists(kTurnServer)) server_ = Coturn::start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kTurnServer)) << "coturn is not installed (scripts/packages.txt)";
    ASSERT_NE(server_, nullptr) << "coturn did not start";
  }
  inline static Coturn* server_ = nullptr;
};

}  // namespace qs::test
