// The ICE agent on Asio UDP sockets: one receive loop per socket, one timer
// for the agent's (and the mDNS resolver's) next deadline, a mutex around
// the agent; callbacks run after that mutex is released, one at a time, in
// the agent's order.
#include "transport/ice/driver.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "transport/ifaces.h"

namespace qs::ice {

namespace asio = boost::asio;
using asio::ip::udp;
using error::Error;

namespace {

udp::endpoint to_endpoint(const transport::SocketAddr& a) {
  ::sockaddr_storage ss{};
  const std::size_t len = a.to_sockaddr(&ss);
  udp::endpoint ep;
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return ep;
}

std::optional<transport::SocketAddr> from_endpoint(const udp::endpoint& ep) {
  return transport::SocketAddr::from_sockaddr(ep.data(), ep.size());
}

bool usable_host_address(const transport::IpAddr& ip, bool loopback) {
  if (ip.is_unspecified()) return false;
  if (ip.is_loopback()) return loopback;
  if (ip.is_v4()) {
    const auto o = ip.v4_octets();
    return !(o[0] == 169 && o[1] == 254);
  }
  const auto& o = ip.v6_octets();
  return !(o[0] == 0xFE && (o[1] & 0xC0) == 0x80);
}

// The interface addresses a wildcard socket of `v4`'s family receives on.
std::vector<transport::IpAddr> wildcard_addresses(bool v4, bool loopback) {
  std::vector<transport::IpAddr> out;
  auto list = ifaces::ifaces();
  if (!list) return out;
  for (const auto& itf : *list) {
    if (!itf.addr || itf.addr->is_ipv4() != v4) continue;
    const auto ip = itf.addr->ip();
    if (!usable_host_address(ip, loopback)) continue;
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

Instant now() { return std::chrono::steady_clock::now(); }

}  // namespace

struct IceDriver::Impl : std::enable_shared_from_this<IceDriver::Impl> {
  struct Sock {
    udp::socket socket;
    transport::SocketAddr local;
    Bytes buffer = Bytes(65536);
    udp::endpoint from;
    explicit Sock(asio::io_context& io) : socket(io) {}
  };

  class Binder final : public SocketBinder {
   public:
    explicit Binder(Impl& d) : d_(d) {}
    error::Result<BoundSocket> bind(const transport::SocketAddr& address) override {
      auto s = std::make_shared<Sock>(d_.io);
      boost::system::error_code ec;
      s->socket.open(address.is_ipv4() ? udp::v4() : udp::v6(), ec);
      if (ec) return Unexpected(Error::Io(error::IoError(error::OsError::from_errno(ec.value()))));
      ::fcntl(s->socket.native_handle(), F_SETFD, FD_CLOEXEC);
      if (address.is_ipv6()) s->socket.set_option(asio::ip::v6_only(true), ec);
      s->socket.bind(to_endpoint(address), ec);
      if (ec) {
        if (ec == asio::error::address_in_use) return Unexpected(Error::ErrAddressAlreadyInUse());
        return Unexpected(Error::Io(error::IoError(error::OsError::from_errno(ec.value()))));
      }
      s->socket.non_blocking(true, ec);
      auto local = from_endpoint(s->socket.local_endpoint(ec));
      if (ec || !local) return Unexpected(Error::ErrLocAddr());
      s->local = *local;
      if (d_.hook.on_open) d_.hook.on_open(s->socket.native_handle(), s->local);
      BoundSocket b;
      b.id = next_id_++;
      b.local = s->local;
      if (address.ip().is_unspecified())
        b.addresses = wildcard_addresses(address.is_ipv4(), d_.options.loopback_candidates);
      else
        b.addresses = {address.ip()};
      d_.sockets[b.id] = std::move(s);
      return b;
    }
    void close(SocketId id) override {
      auto it = d_.sockets.find(id);
      if (it == d_.sockets.end()) return;
      d_.close_socket(*it->second);
      d_.sockets.erase(it);
    }

   private:
    Impl& d_;
    SocketId next_id_ = 1;
  };

  Impl(asio::io_context& io_, AgentConfig config, SocketHook h, DriverCallbacks c, DriverOptions o)
      : io(io_), hook(std::move(h)), cb(std::move(c)), options(std::move(o)), timer(io_), binder(*this),
        agent(std::make_unique<Agent>(std::move(config), binder)) {
    if (options.mdns) mdns.emplace(*options.mdns);
  }

  void close_socket(Sock& s) {
    if (!s.socket.is_open()) return;
    if (hook.on_close) hook.on_close(s.socket.native_handle(), s.local);
    boost::system::error_code ec;
    s.socket.close(ec);
  }

  // Sends what the agent has to send, arms the timer, and queues the
  // events, in the agent's order, for `drain` once `mu` is released. Names
  // to resolve go to the mDNS resolver when there is one, and its answers
  // back to the agent, which may then have more to send.
  void flush() {
    std::lock_guard q(queue_mu);
    const Instant at = now();
    std::optional<Instant> next;
    for (;;) {
      while (auto o = agent->poll_output()) {
        if (auto* t = std::get_if<Transmit>(&*o)) {
          auto it = sockets.find(t->socket);
          if (it == sockets.end() || !it->second->socket.is_open()) continue;
          boost::system::error_code ec;
          it->second->socket.send_to(asio::buffer(t->payload), to_endpoint(t->destination), 0, ec);
          // A full send buffer or an unreachable peer loses this datagram, as
          // the network could.
        } else if (auto* e = std::get_if<Event>(&*o)) {
          if (auto* r = std::get_if<event::ResolveHostname>(e); r && mdns) {
            start_resolving(r->hostname, at);
            continue;
          }
          pending.push_back(std::move(*e));
        } else {
          next = std::get<Timeout>(*o).at;
          break;
        }
      }
      if (!mdns || !pump_mdns(at)) break;
    }
    if (mdns) {
      if (auto m = mdns->poll_timeout(); m && (!next || *m < *next)) next = m;
    }
    if (next) arm_timer(*next);
  }

  // --- multicast DNS (only with `options.mdns`) ---

  void start_resolving(const std::string& hostname, Instant at) {
    auto id = mdns->resolve(hostname, at);
    if (!id) {
      agent->resolved(hostname, std::nullopt, at);  // a name the resolver refuses, or too many
      return;
    }
    mdns_names[*id] = hostname;
  }

  // Sends the resolver's queries and hands its outcomes to the agent (an
  // address, or none when the query failed: the agent then drops the
  // candidates and asks afresh if the name comes again); true when there was
  // an outcome (the agent may have new output).
  bool pump_mdns(Instant at) {
    while (auto t = mdns->poll_transmit()) {
      auto s = mdns_socket(t->destination.is_ipv6());
      if (!s) continue;
      boost::system::error_code ec;
      s->socket.send_to(asio::buffer(t->payload), to_endpoint(t->destination), 0, ec);
    }
    bool answered = false;
    while (auto e = mdns->poll_event()) {
      const MdnsQueryId id = std::visit([](const auto& v) { return v.id; }, *e);
      auto it = mdns_names.find(id);
      if (it == mdns_names.end()) continue;
      const std::string hostname = std::move(it->second);
      mdns_names.erase(it);
      std::optional<transport::IpAddr> ip;
      if (auto* r = std::get_if<mdns_event::Resolved>(&*e); r && !r->addresses.empty()) ip = r->addresses.front();
      agent->resolved(hostname, ip, at);
      answered = true;
    }
    return answered;
  }

  // The socket queries go out of (and one-shot answers come back to), one
  // per address family, opened on first use on an ephemeral port. Null when
  // it cannot be opened; that is not tried again, and the queries time out.
  std::shared_ptr<Sock> mdns_socket(bool v6) {
    auto& slot = mdns_sockets[v6 ? 1 : 0];
    if (slot) return slot->socket.is_open() ? slot : nullptr;
    slot = std::make_shared<Sock>(io);
    boost::system::error_code ec;
    slot->socket.open(v6 ? udp::v6() : udp::v4(), ec);
    if (ec) return nullptr;
    ::fcntl(slot->socket.native_handle(), F_SETFD, FD_CLOEXEC);
    if (v6) slot->socket.set_option(asio::ip::v6_only(true), ec);
    slot->socket.bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), 0), ec);
    if (ec) {
      slot->socket.close(ec);
      return nullptr;
    }
    // Multicast DNS is sent with a hop limit of 255 (RFC 6762 section 11).
    slot->socket.set_option(asio::ip::multicast::hops(255), ec);
    receive(slot, [](Impl& d, const transport::SocketAddr& from, ByteView datagram) {
      d.mdns->handle_input(now(), from, datagram);
    });
    return slot;
  }

  // Hands out the queued events, one at a time and in order, with no lock
  // held. One thread does it at a time; a thread that finds another at it
  // leaves its events to it (so a callback may call the driver again).
  void drain() {
    {
      std::lock_guard q(queue_mu);
      if (draining) return;
      draining = true;
    }
    for (;;) {
      Event e;
      {
        std::lock_guard q(queue_mu);
        if (pending.empty()) {
          draining = false;
          return;
        }
        e = std::move(pending.front());
        pending.pop_front();
      }
      deliver(e);
    }
  }

  void arm_timer(Instant at) {
    if (armed_at && *armed_at == at) return;
    armed_at = at;
    timer.expires_at(at);
    timer.async_wait([weak = weak_from_this(), at](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_timer(at);
    });
  }

  void on_timer(Instant at) {
    {
      std::lock_guard lock(mu);
      if (closed || armed_at != at) return;
      armed_at.reset();
      const Instant t = now();
      agent->handle_timeout(t);
      if (mdns) mdns->handle_timeout(t);
      flush();
    }
    drain();
  }

  void receive(SocketId id) {
    auto it = sockets.find(id);
    if (it == sockets.end()) return;
    receive(it->second, [id](Impl& d, const transport::SocketAddr& from, ByteView datagram) {
      d.agent->handle_input(now(), id, from, datagram);
    });
  }

  // Receives on `s` until it closes: each datagram goes to `input` with `mu`
  // held, then what it caused goes out through `flush` and `drain`.
  template <class Input>
  void receive(std::shared_ptr<Sock> s, Input input) {
    s->socket.async_receive_from(
        asio::buffer(s->buffer), s->from,
        [weak = weak_from_this(), s, input](const boost::system::error_code& ec, std::size_t n) {
          auto self = weak.lock();
          if (!self || ec == asio::error::operation_aborted) return;
          {
            std::lock_guard lock(self->mu);
            if (self->closed || !s->socket.is_open()) return;
            if (!ec) {
              if (auto from = from_endpoint(s->from)) input(*self, *from, ByteView(s->buffer.data(), n));
              self->flush();
            }
            self->receive(s, input);
          }
          self->drain();
        });
  }

  void deliver(Event& e) {
    if (closed) return;
    {
      if (auto* c = std::get_if<event::LocalCandidate>(&e)) {
        if (cb.on_candidate) cb.on_candidate(*c);
      } else if (std::get_if<event::GatheringComplete>(&e)) {
        if (cb.on_gathering_complete) cb.on_gathering_complete();
      } else if (auto* s = std::get_if<event::StateChanged>(&e)) {
        if (cb.on_state) cb.on_state(s->state);
      } else if (auto* p = std::get_if<event::SelectedPair>(&e)) {
        if (cb.on_selected_pair) cb.on_selected_pair(*p);
      } else if (auto* r = std::get_if<event::ResolveHostname>(&e)) {
        if (cb.on_resolve) cb.on_resolve(r->hostname);
      } else if (auto* d = std::get_if<event::Data>(&e)) {
        if (cb.on_data) cb.on_data(d->payload);
      }
    }
  }

  // Runs `f` on the agent under the lock, flushes, then hands out events.
  template <class F>
  auto with_agent(F&& f) {
    std::unique_lock lock(mu);
    if constexpr (std::is_void_v<decltype(f(*agent))>) {
      f(*agent);
      flush();
      lock.unlock();
      drain();
    } else {
      auto r = f(*agent);
      flush();
      lock.unlock();
      drain();
      return r;
    }
  }

  asio::io_context& io;
  SocketHook hook;
  DriverCallbacks cb;
  DriverOptions options;
  mutable std::mutex mu;
  // Events waiting for their callbacks (taken inside `mu`, or alone).
  std::mutex queue_mu;
  std::deque<Event> pending;
  bool draining = false;
  std::atomic<bool> closed{false};
  asio::steady_timer timer;
  std::optional<Instant> armed_at;
  std::map<SocketId, std::shared_ptr<Sock>> sockets;
  std::optional<MdnsResolver> mdns;
  std::map<MdnsQueryId, std::string> mdns_names;  // each query's name as the agent asked it
  std::array<std::shared_ptr<Sock>, 2> mdns_sockets;  // IPv4, IPv6
  Binder binder;  // before `agent`: the agent closes its sockets through it
  std::unique_ptr<Agent> agent;
};

IceDriver::IceDriver(asio::io_context& io, AgentConfig config, SocketHook hook, DriverCallbacks callbacks,
                     DriverOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(config), std::move(hook), std::move(callbacks), options)) {}

IceDriver::~IceDriver() { close(); }

Credentials IceDriver::local_credentials() const {
  std::lock_guard lock(impl_->mu);
  return impl_->agent->local_credentials();
}

bool IceDriver::controlling() const {
  std::lock_guard lock(impl_->mu);
  return impl_->agent->controlling();
}

State IceDriver::state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->agent->state();
}

error::Result<void> IceDriver::start() {
  return impl_->with_agent([&](Agent& a) -> error::Result<void> {
    auto r = a.gather(now());
    if (r)
      for (const auto& [id, s] : impl_->sockets) impl_->receive(id);
    return r;
  });
}

error::Result<void> IceDriver::set_remote_credentials(Credentials remote) {
  return impl_->with_agent([&](Agent& a) { return a.set_remote_credentials(std::move(remote), now()); });
}

error::Result<void> IceDriver::add_remote_candidate(std::string_view line) {
  return impl_->with_agent([&](Agent& a) { return a.add_remote_candidate(line, now()); });
}

void IceDriver::end_of_remote_candidates() {
  impl_->with_agent([&](Agent& a) { a.end_of_remote_candidates(now()); });
}

void IceDriver::resolved(const std::string& hostname, std::optional<transport::IpAddr> ip) {
  impl_->with_agent([&](Agent& a) { a.resolved(hostname, ip, now()); });
}

Credentials IceDriver::restart() {
  return impl_->with_agent([&](Agent& a) { return a.restart(now()); });
}

error::Result<void> IceDriver::send(ByteView data) {
  return impl_->with_agent([&](Agent& a) { return a.send(now(), data); });
}

Stats IceDriver::stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->agent->stats();
}

void IceDriver::close() {
  auto& m = *impl_;
  std::lock_guard lock(m.mu);
  if (m.closed.exchange(true)) return;
  m.agent->close(now());
  m.flush();  // the last datagrams (a relay's release); its events are dropped
  m.timer.cancel();
  for (auto& [id, s] : m.sockets) m.close_socket(*s);
  for (auto& s : m.mdns_sockets) {
    boost::system::error_code ec;
    if (s) s->socket.close(ec);
  }
}

}  // namespace qs::ice
