// Two DTLS connections joined by an in-memory link on a virtual clock. The
// link delivers each datagram at once unless the drop rule says otherwise;
// time moves only when both sides wait, straight to the earliest deadline.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "transport/dtls/connection.h"

namespace qs::dtls::testing {

inline Certificate new_certificate() {
  return Certificate::generate(WallTime(std::chrono::seconds(1'700'000'000))).value();
}

inline Config config_for(Role role, const Certificate& own, const Fingerprint& remote) {
  Config c;
  c.role = role;
  c.certificate = own;
  c.remote_fingerprints = {remote};
  return c;
}

// The exporter's output (client key | server key | client salt | server
// salt) rebuilt from one side's split keys.
inline Bytes exported_material(const Connected& c, Role role) {
  const auto& k = *c.srtp;
  const bool client = role == Role::client;
  Bytes out;
  for (const Bytes* part : {client ? &k.local_key : &k.remote_key, client ? &k.remote_key : &k.local_key,
                            client ? &k.local_salt : &k.remote_salt, client ? &k.remote_salt : &k.local_salt})
    out.insert(out.end(), part->begin(), part->end());
  return out;
}

// What one side has produced so far.
struct Side {
  explicit Side(Connection c) : conn(std::move(c)) {}
  Connection conn;
  std::vector<Bytes> sent;  // every datagram it sent, dropped or not
  std::optional<Connected> connected;
  std::vector<Bytes> received;
  int closed = 0;
  std::optional<error::Error> failed;
};

inline Connection create(Config c) {
  auto r = Connection::create(std::move(c));
  if (!r) {
    std::fprintf(stderr, "creating a DTLS connection: %s\n", r.error().to_string().c_str());
    std::abort();
  }
  return std::move(*r);
}

class Pair {
 public:
  // `a` and `b` are the two ends; either may be the client.
  Pair(Config a, Config b) : a_(create(std::move(a))), b_(create(std::move(b))) {}

  // A client/server pair with fresh certificates that know each other.
  static Pair fresh(Role a_role = Role::client) {
    auto ca = new_certificate(), cb = new_certificate();
    const Role b_role = a_role == Role::client ? Role::server : Role::client;
    return Pair(config_for(a_role, ca, cb.fingerprint()), config_for(b_role, cb, ca.fingerprint()));
  }

  Side& a() { return a_; }
  Side& b() { return b_; }
  Instant now() const { return clock_.now(); }
  VirtualClock& clock() { return clock_; }

  // drop(from_a, index of that side's datagram): true drops it.
  std::function<bool(bool from_a, std::size_t index)> drop;

  void start() {
    (void)a_.conn.start(now());
    (void)b_.conn.start(now());
    pump();
  }

  // Delivers everything that is ready, until both sides wait.
  void pump() {
    for (bool progress = true; progress;) {
      progress = drain(a_, b_, true);
      progress = drain(b_, a_, false) || progress;
    }
  }

  // Runs the timers until `done` holds or `limit` of virtual time passes.
  bool run_until(const std::function<bool()>& done, Duration limit = std::chrono::seconds(60)) {
    const Instant end = now() + limit;
    pump();
    while (!done()) {
      const Instant next = std::min(deadline(a_), deadline(b_));
      if (next == Instant::max() || next > end) return false;
      if (next > now()) clock_.advance(next - now());
      a_.conn.handle_timeout(now());
      b_.conn.handle_timeout(now());
      pump();
    }
    return true;
  }

  bool handshake() {
    start();
    return run_until([&] { return (a_.connected && b_.connected) || a_.failed || b_.failed; });
  }

 private:
  Instant deadline(Side& s) {
    auto out = s.conn.poll_output();
    // Only deadlines are left after a pump; anything else is handled first.
    if (auto* t = std::get_if<Timeout>(&out)) return t->at;
    handle(s, out, s.sent.size(), &s == &a_ ? b_ : a_, &s == &a_);
    return now();
  }

  bool drain(Side& from, Side& to, bool from_a) {
    bool progress = false;
    for (;;) {
      auto out = from.conn.poll_output();
      if (std::holds_alternative<Timeout>(out)) return progress;
      progress = true;
      handle(from, out, from.sent.size(), to, from_a);
    }
  }

  void handle(Side& from, Output& out, std::size_t index, Side& to, bool from_a) {
    if (auto* t = std::get_if<Transmit>(&out)) {
      from.sent.push_back(t->datagram);
      if (!drop || !drop(from_a, index)) (void)to.conn.handle_input(now(), t->datagram);
    } else if (auto* c = std::get_if<Connected>(&out)) {
      from.connected = *c;
    } else if (auto* d = std::get_if<ApplicationData>(&out)) {
      from.received.push_back(d->data);
    } else if (std::holds_alternative<Closed>(out)) {
      ++from.closed;
    } else if (auto* f = std::get_if<Failed>(&out)) {
      from.failed = f->error;
    }
  }

  VirtualClock clock_;
  Side a_;
  Side b_;
};

}  // namespace qs::dtls::testing
