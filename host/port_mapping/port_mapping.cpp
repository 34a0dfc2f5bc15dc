/*
 * Runs the background task that keeps the router mapping alive, and the gate that shares the
 * session port between sessions and the inbound probe. Each cycle tries to map the port, probes
 * from outside only when that gave no mapping, judges the facts and publishes the record; then it
 * sleeps until renewal or the next idle check. A generation number, raised by start and
 * unmap_port, keeps a retired task from storing its results. The service state is guarded by mu_,
 * the task slot by slot_mu_, and neither is held across a wait.
 */
#include "host/port_mapping/port_mapping.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <cstdlib>

#include "base/crypto.h"
#include "base/env.h"
#include "base/log.h"
#include "base/utf8.h"
#include "host/port_mapping/inbound.h"

namespace qs::host::port_mapping {
namespace {

using namespace asio::experimental::awaitable_operators;

// Any constant text serves; it must never change, so that a device keeps
// its nonce across restarts and versions.
constexpr std::string_view kNonceText = "quillstone port mapping nonce\n";
// Bounds the total over all configured names, not the addresses per name.
constexpr std::size_t kMaxStunAddresses = 3;

}  // namespace

MappingNonce device_nonce(std::string_view device_id) {
  Bytes input(kNonceText.begin(), kNonceText.end());
  input.insert(input.end(), device_id.begin(), device_id.end());
  // The nonce is the first 12 of the digest's 32 bytes, so the same device id gives the same nonce
  // without anything being stored.
  const auto digest = crypto::sha256(input);
  MappingNonce nonce{};
  std::copy_n(digest.begin(), nonce.size(), nonce.begin());
  return nonce;
}

bool mapping_enabled_from_env() { return !env_present("QUILLSTONE_DISABLE_PORT_MAPPING"); }

// --- port gate ------------------------------------------------------------

bool PortGate::try_lock() {
  // The mutex guards only the flag and the waiter lists for a moment; the port lock itself is
  // locked_, which can stay set across coroutine waits.
  std::lock_guard lock(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void PortGate::unlock() {
  std::vector<UnboundedSender<bool>> waiters;
  {
    std::lock_guard lock(mu_);
    locked_ = false;
    // Each waiter is signalled once: the list is emptied here, and a claimant that loses the race
    // queues again. Sending happens after the mutex is released, so a resumed waiter can take it.
    waiters.swap(unlock_waiters_);
  }
  for (auto& w : waiters) w.send(true);
}

// Does not free the lock. It tells whoever holds the port through try_hold to finish, and the lock
// comes free when that Hold is destroyed.
void PortGate::wake() {
  std::vector<UnboundedSender<bool>> waiters;
  {
    std::lock_guard lock(mu_);
    waiters.swap(wake_waiters_);
  }
  for (auto& w : waiters) w.send(true);
}

Task<bool> PortGate::claim(Clock& clock, const std::function<bool()>& can_bind, Duration wait) {
  // The check refers to can_bind instead of copying it, so the caller must keep the function alive
  // until this task has finished. An empty function counts as bindable.
  std::function<Task<bool>()> check = [&can_bind]() -> Task<bool> { co_return !can_bind || can_bind(); };
  auto claimed = claim_checked(clock, std::move(check), wait);
  co_return co_await std::move(claimed);
}

Task<bool> PortGate::claim_checked(Clock& clock, std::function<Task<bool>()> check, Duration wait) {
  // Comes before the first look at the lock, so that a running probe starts giving up the port
  // while we wait for it.
  wake();
  // Fixed once, so losing the lock to another claimant does not extend the total wait.
  const Instant deadline = clock.now() + wait;
  for (;;) {
    auto [tx, rx] = unbounded_channel<bool>();
    {
      // Testing the flag and queueing the sender happen under one lock. Otherwise an unlock
      // between the two would signal nobody, and this claim would sleep until its deadline.
      std::lock_guard lock(mu_);
      if (!locked_) {
        locked_ = true;
        break;
      }
      unlock_waiters_.push_back(std::move(tx));
    }
    auto woke = co_await (rx.recv() || async_sleep_until(clock, deadline));
    // Index 1 is the timer. A signal only means that the lock was released, so the loop tests it
    // again.
    if (woke.index() == 1) co_return false;
  }
  // The lock is given back however the check ends (a cancelled check too).
  struct Unlock {
    PortGate* gate;
    ~Unlock() { gate->unlock(); }
  } unlock_at_end{this};
  const bool bindable = co_await check();
  // Counted while the lock is still held: a try_hold that gets the lock next already sees the
  // holder. The claim outlasts the lock and ends with release_claim.
  if (bindable) holders_.fetch_add(1);
  co_return bindable;
}

void PortGate::release_claim() {
  std::size_t n = holders_.load();
  // A failed exchange reloads n, so the test for 0 is repeated on the current value. A surplus
  // release leaves 0 and does not wrap round to a huge count.
  while (n > 0 && !holders_.compare_exchange_weak(n, n - 1)) {
  }
}

std::optional<PortGate::Hold> PortGate::try_hold() {
  auto [tx, rx] = unbounded_channel<bool>();
  {
    // The wake channel is registered before the lock is tried. In the other order, a claim
    // arriving in between would wake nobody and then wait while the probe ran on.
    std::lock_guard lock(mu_);
    // Drops the senders left by earlier holds whose receiver is gone, so the list does not grow
    // with each probe.
    std::erase_if(wake_waiters_, [](const UnboundedSender<bool>& s) { return s.is_closed(); });
    wake_waiters_.push_back(std::move(tx));
  }
  if (!try_lock()) return std::nullopt;
  // A free lock does not mean a free port, since a claim gives the lock back once its check is
  // done; the count shows that a session still has it.
  if (holders_.load() != 0) {
    unlock();
    return std::nullopt;
  }
  return Hold(*this, std::move(rx));
}

PortGate::Hold::~Hold() {
  if (gate_) gate_->unlock();
}

// --- the service ----------------------------------------------------------

// The running task lives while its `alive` sender does: dropping it ends
// the task at its next wait.
struct PortMappingService::Slot {
  UnboundedSender<bool> alive;
  Receiver<bool> ended;  // closed once the task has finished
  void abort() { alive.reset(); }
};

// What one task remembers from cycle to cycle. A new start begins with an empty state and
// therefore logs and probes afresh.
struct PortMappingService::CycleState {
  std::string last_line;
  std::optional<Instant> last_probe;
  struct Cached {
    SocketAddr local;
    ProbeVerdict verdict;
  };
  std::optional<Cached> cache;
};

PortMappingService::PortMappingService(Clock& clock, Network network)
    : clock_(clock), network_(std::move(network)) {}

PortMappingService::~PortMappingService() { stop(); }

// Only asks the task to end: it neither waits for that nor removes the mapping from the router.
// unmap_port does both.
void PortMappingService::stop() {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(slot_mu_);
    slot = std::exchange(slot_, nullptr);
  }
  if (slot) slot->abort();
}

void PortMappingService::start(asio::any_io_executor executor, std::string_view device_id, bool enabled) {
  const MappingNonce nonce = device_nonce(device_id);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // Raised before the new task exists, so from here on the previous task can no longer publish,
    // even if it is still running when the new one begins.
    generation = ++generation_;
  }
  auto [alive, stopped] = unbounded_channel<bool>();
  auto [ending, ended] = unbounded_channel<bool>();
  auto slot = std::make_shared<Slot>(Slot{std::move(alive), std::move(ended)});
  asio::co_spawn(executor, run_until_stopped(nonce, enabled, generation, std::move(stopped), std::move(ending)),
                 asio::detached);
  std::shared_ptr<Slot> old;
  {
    std::lock_guard lock(slot_mu_);
    // The old slot is taken out under the lock and aborted after it, so exactly one caller of
    // start, stop or unmap_port gets to end a given task.
    old = std::exchange(slot_, slot);
  }
  if (old) old->abort();
}

Task<void> PortMappingService::unmap_port() {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(slot_mu_);
    slot = std::exchange(slot_, nullptr);
  }
  if (slot) {
    // A renewal still being resent must not reach the router after the
    // removal (it would map the port again): wait for the task to end, but
    // not longer than a second (a router call on the blocking pool cannot be
    // cut short).
    slot->abort();
    auto task_ended = slot->ended.recv();
    auto waited_enough = sleep_until(clock_, clock_.now() + std::chrono::seconds(1));
    (void)co_await (std::move(task_ended) || std::move(waited_enough));
  }
  std::optional<PortMapping> mapping;
  {
    std::lock_guard lock(mu_);
    ++generation_;  // an attempt still finishing cannot store its mapping now
    // Taken out together with the generation step, so a second call finds no mapping and sends no
    // removal.
    mapping = std::exchange(current_, std::nullopt);
  }
  if (!mapping) co_return;
  (void)co_await remove_mapping(clock_, network_, *mapping);
}

local::reachability::Reachability PortMappingService::reachability() const {
  std::lock_guard lock(mu_);
  return reachability_;
}

std::optional<PortMapping> PortMappingService::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::optional<bool> PortMappingService::router_behind_nat() const {
  std::lock_guard lock(mu_);
  return router_behind_nat_;
}

SessionSnapshot PortMappingService::session_snapshot(const IpAddr& local) const {
  // One lock covers all the reads, so the addresses and the forward flag come from the same state.
  std::lock_guard lock(mu_);
  SessionSnapshot s;
  // A mapping made for another local address, for instance before a network change, is not offered
  // to this session.
  if (current_ && current_->internal == SocketAddr(local, kSessionPort)) {
    s.mapping_internal = current_->internal;
    s.mapping_external = current_->external;
  } else {
    // Only a router known to be behind another NAT rules the forward out; an unknown state still
    // allows it.
    s.forward_candidate_allowed = router_behind_nat_ != std::optional<bool>(true);
  }
  return s;
}

Task<void> PortMappingService::run_until_stopped(MappingNonce nonce, bool enabled, std::uint64_t generation,
                                                Receiver<bool> stopped, UnboundedSender<bool> ending) {
  // The loop in run never returns by itself. Dropping the alive sender completes the second wait,
  // and that cancels the first.
  co_await (run(nonce, enabled, generation) || stopped.recv());
  ending.reset();  // ends unmap_port's wait
}

Task<void> PortMappingService::run(MappingNonce nonce, bool enabled, std::uint64_t generation) {
  CycleState cs;
  for (;;) {
    co_await cycle(cs, nonce, enabled, generation);
    Duration pause = kIdleCycle;
    {
      std::lock_guard lock(mu_);
      // A stored mapping sets its own pace; without one the task tries again after the idle pause.
      if (current_) pause = current_->renew_after;
    }
    co_await sleep_for(clock_, pause);
  }
}

Task<void> PortMappingService::cycle(CycleState& cs, MappingNonce nonce, bool enabled, std::uint64_t generation) {
  std::optional<PortMapping> previous;
  {
    std::lock_guard lock(mu_);
    // Copied out because map_port waits on the network, and the mutex must not be held meanwhile.
    previous = current_;
  }
  MapOutcome outcome = outcome::NoForwarding{};
  if (enabled) outcome = co_await map_port(clock_, network_, previous, nonce);

  std::optional<PortMapping> mapped;
  if (const auto* m = std::get_if<outcome::Mapped>(&outcome)) mapped = m->mapping;
  {
    std::lock_guard lock(mu_);
    // Tested under the same lock that start and unmap_port use to raise the number, so a retired
    // attempt cannot bring back a mapping that was just taken away.
    if (generation != generation_) co_return;  // retired by a new start or unmap_port
    current_ = mapped;
    if (!enabled) {
      router_behind_nat_.reset();
    } else if (mapped) {
      router_behind_nat_ = false;
    } else if (std::holds_alternative<outcome::RouterNotPublic>(outcome)) {
      router_behind_nat_ = true;
    } else if (const auto* r = std::get_if<outcome::Refused>(&outcome); r && r->router_address) {
      // The router refused the mapping but had reported a public address, so no other NAT is in
      // front of it. A refusal without an address leaves the question open.
      router_behind_nat_ = false;
    } else {
      router_behind_nat_.reset();
    }
  }

  std::optional<SocketAddr> local;
  if (network_.routed_ipv4)
    if (auto ip = network_.routed_ipv4()) local = SocketAddr(*ip, network_.probe_port);

  // A granted mapping already answers how the port is reached, so the probe is skipped.
  if (!mapped && local) {
    const Instant now = clock_.now();
    // Without a cached verdict each cycle probes again. With one, a new local address or the
    // passing of kReprobeAfter is needed; the first comparison keeps the difference from being
    // negative.
    const bool due = !cs.cache || cs.cache->local != *local || !cs.last_probe ||
                     (now >= *cs.last_probe && now - *cs.last_probe >= kReprobeAfter);
    if (due) {
      cs.last_probe = now;
      // A probe without a verdict leaves the cache alone, so an older verdict for the same address
      // stays in use.
      if (auto found = co_await probe(*local)) cs.cache = CycleState::Cached{*local, *found};
    }
  }

  CycleFacts facts;
  facts.local = local;
  facts.mapping_enabled = enabled;
  facts.outcome = outcome;
  // A verdict cached for another local address says nothing about this one and is left out of the
  // facts.
  if (local && cs.cache && cs.cache->local == *local) facts.probe = cs.cache->verdict;
  if (network_.interface_addrs)
    for (const auto& a : network_.interface_addrs())
      if (is_global_ipv6(a.address)) facts.ipv6 = true;
  facts.now = clock_.wall_now();
  Verdict v = judge(facts);
  // Only a changed line is logged, so repeated cycles with the same result stay quiet.
  if (v.line != cs.last_line) {
    QS_INFO(kLogTarget, "{}", escape_controls(v.line));
    cs.last_line = v.line;
  }
  std::lock_guard lock(mu_);
  // Tested again because the probe may have waited for seconds since the first test, and a start
  // or unmap_port may have come in between.
  if (generation == generation_) reachability_ = v.record;
}

Task<std::vector<SocketAddr>> PortMappingService::resolve_stun_servers() {
  std::vector<SocketAddr> out;
  auto executor = co_await asio::this_coro::executor;
  for (const std::string& name : network_.stun_servers) {
    if (out.size() >= kMaxStunAddresses) break;
    // A literal address needs no lookup; one that is not IPv4 is skipped, as the probe runs from
    // an IPv4 address.
    if (auto numeric = SocketAddr::parse(name)) {
      if (numeric->is_ipv4()) out.push_back(*numeric);
      continue;
    }
    // Names have the form host:port and are split at the last colon; an entry without one is
    // passed over.
    const auto colon = name.rfind(':');
    if (colon == std::string::npos) continue;
    const std::string host = name.substr(0, colon);
    const std::string port = name.substr(colon + 1);
    // The lookup runs apart so that a slow resolver is left behind at the
    // limit; its late answer is dropped.
    auto [tx, rx] = unbounded_channel<std::vector<SocketAddr>>();
    asio::co_spawn(
        executor,
        [host, port, tx = std::move(tx)]() mutable -> Task<void> {
          asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
          auto [ec, results] = co_await resolver.async_resolve(asio::ip::udp::v4(), host, port,
                                                               asio::as_tuple(asio::use_awaitable));
          std::vector<SocketAddr> found;
          if (!ec)
            for (const auto& r : results)
              if (r.endpoint().address().is_v4())
                found.emplace_back(IpAddr::v4(r.endpoint().address().to_v4().to_bytes()), r.endpoint().port());
          tx.send(std::move(found));
        },
        asio::detached);
    auto got = co_await (rx.recv() || async_sleep_until(clock_, clock_.now() + network_.resolve_limit));
    // Index 1 means the time limit came first, and an empty value that the channel closed without
    // a result. Either way the next name gets its turn.
    if (got.index() != 0 || !std::get<0>(got)) continue;
    for (const auto& a : *std::get<0>(got))
      if (out.size() < kMaxStunAddresses) out.push_back(a);
  }
  co_return out;
}

Task<std::optional<ProbeVerdict>> PortMappingService::probe(SocketAddr local) {
  // Names are resolved before the port is taken, so a slow lookup does not keep a session from
  // binding it.
  auto servers = co_await resolve_stun_servers();
  if (servers.empty()) co_return std::nullopt;
  auto hold = gate_.try_hold();
  if (!hold) co_return std::nullopt;
  // The hold stays in this frame until the probe has ended or been cancelled; its destructor then
  // unlocks the gate and lets the waiting claim go on.
  auto result = co_await (probe_inbound(clock_, local, servers, network_.usable_other_address) ||
                          hold->woken().recv());
  if (result.index() != 0) co_return std::nullopt;  // a session wants the port
  co_return std::get<0>(result);
}

// --- the process-wide instance -------------------------------------------

PortMappingService& service() {
  // Built on first use and shared by the free functions below, so sessions and the probe meet at
  // the same gate.
  static PortMappingService instance(real_clock(), Network::system());
  return instance;
}

void start(asio::any_io_executor executor, std::string_view device_id) {
  service().start(std::move(executor), device_id, mapping_enabled_from_env());
}
Task<void> unmap_port() { co_await service().unmap_port(); }
local::reachability::Reachability reachability() { return service().reachability(); }
PortGate& port_gate() { return service().gate(); }
SessionSnapshot session_snapshot(const IpAddr& local) { return service().session_snapshot(local); }

}  // namespace qs::host::port_mapping
