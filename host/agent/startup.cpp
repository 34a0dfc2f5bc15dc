// Start-up of `run`: the refusals in their order, the single-instance guard
// (with a replacement's wait), the start of the neighbours and of
// signalling, and the state the loop then owns.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstdlib>

#include "base/env.h"
#include "base/log.h"
#include "host/account/account_file.h"
#include "host/agent/loop_state.h"
#include "host/audio/mute.h"
#include "protocol/log_text.h"

namespace qs::host::agent {
namespace {

using namespace std::chrono_literals;

// Fills every seam the caller left empty with the program's own. Jobs for
// the blocking pool borrow from the awaiting frame and own nothing
// (run_blocking and co_await temporaries: see base/async.h).
void complete(AgentOptions& o) {
  // Takes the host agent from a loaded config to its running loop. `complete` fills only the empty
  // seams, so it can run in `from_environment` and again in `run`. `run` then makes its refusals,
  // claims the instance port, starts input, speaker muting, port mapping and signalling in that
  // order, and prepares the state that `agent_loop` works on. That state lives in the coroutine
  // frame of `run` for as long as the loop does.
  Clock* clock = o.clock;
  if (!o.service_client) {
    o.service_client = [](const std::string& base) -> Result<std::shared_ptr<const account::Client>> {
      auto client = QS_TRY(account::user_agent(base));
      return std::make_shared<const account::Client>(std::move(client));
    };
  }
  if (!o.start_signaling) {
    o.start_signaling = [](asio::any_io_executor ex, const local::Pairing& p) {
      // Dereferences `realtime` unchecked: `run` refuses a pairing without it before it makes this
      // call.
      return agent::start(std::move(ex), *p.realtime, p.signaling_channel, p.device_id, as_bytes(p.agent_token));
    };
  }
  if (!o.heartbeat) o.heartbeat = heartbeat;
  if (!o.write_status) {
    // Captures the clock by pointer, so the clock has to outlive the options that hold this
    // function.
    o.write_status = [clock](local::runtime_status::RuntimeStatus& status) -> Task<void> {
      // The pool thread works on this copy, so it never touches the loop's own status. Only the
      // update time is carried back, also after a failed write.
      local::runtime_status::RuntimeStatus copy = status;
      auto job = [&copy, clock] { return local::runtime_status::write(copy, *clock); };
      auto task = run_blocking(std::move(job));
      auto written = co_await std::move(task);
      status.updated_at_ms = copy.updated_at_ms;
      if (!written)
        QS_DEBUG(kTarget, "could not write runtime-status.json: {}", protocol::escape_for_log(written.error().to_string()));
    };
  }
  if (!o.read_account_email) {
    o.read_account_email = [](std::string device_id) -> Task<std::optional<std::string>> {
      // The reference is good for the whole job: a coroutine's parameters live in its frame, which
      // is suspended here until the job is done.
      auto job = [&device_id] { return account::account_email(device_id); };
      auto task = run_blocking(std::move(job));
      co_return co_await std::move(task);
    };
  }
  if (!o.save_account_email) {
    o.save_account_email = [clock](std::string device_id, std::string email) -> Task<Result<void>> {
      auto job = [&device_id, &email, clock] { return account::save_account(device_id, email, *clock); };
      auto task = run_blocking(std::move(job));
      co_return co_await std::move(task);
    };
  }
  if (!o.footprint) {
    o.footprint = []() -> Task<std::optional<std::uint64_t>> {
      auto job = [] { return memory::usage(); };
      auto task = run_blocking(std::move(job));
      auto usage = co_await std::move(task);
      // An unreadable usage becomes an empty value, not an error.
      if (!usage) co_return std::nullopt;
      co_return usage->current;
    };
  }
  if (!o.restart_host) o.restart_host = [] { memory::restart_host(); };
  auto& n = o.neighbours;
  if (!n.start_input) n.start_input = [] { return Result<std::shared_ptr<InputLink>>(idle_input_link()); };
  if (!n.speaker_mute)
    n.speaker_mute = [](asio::any_io_executor ex) { (void)audio::load_records(audio::process_setup(std::move(ex))); };
  if (!n.port_mapping) n.port_mapping = router_port_mapping();
  // Viewer sessions have no stand-in: the program wires the real ones.
}

// The listening socket serves as the single-instance lock. A plain start tries once; a replacement
// retries until the deadline, which is tested only after a failed try. With a wait of 10 s and a
// retry of 3 s, the tries fall at about 0, 3, 6, 9 and 12 s, and the one at 12 is the last.
Task<Result<UniqueFd>> claim_instance(const AgentOptions& o) {
  const Instant deadline = o.clock->now() + o.replace_wait;
  for (;;) {
    if (auto listener = bind_instance_listener(o.instance_host, o.instance_port)) co_return std::move(*listener);
    if (!o.replacing || o.clock->now() >= deadline)
      co_return fail("another Quillstone host is already running on this computer");
    boost::system::error_code ec;
    co_await async_sleep_until(*o.clock, o.clock->now() + o.replace_retry,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("another Quillstone host is already running on this computer");
  }
}

}  // namespace

// Each early return closes the socket through UniqueFd. On success the caller owns it and holds
// the port for as long as it keeps it.
Result<UniqueFd> bind_instance_listener(const std::string& host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return fail("not an IPv4 address: " + host);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno_text(errno));
  const int on = 1;
  // Lets a restarted host bind while old connections on the port are still in TIME_WAIT. On Linux
  // it does not allow a bind to a port that another socket listens on.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail(errno_text(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail(errno_text(errno));
  // Needed for the lock, although no connection is accepted here: with SO_REUSEADDR two sockets
  // may both be bound on Linux, but only one of them can listen.
  if (::listen(fd.get(), 1) != 0) return fail(errno_text(errno));
  return fd;
}

Task<Result<account::HeartbeatResponse>> heartbeat(HeartbeatInput input) {
  // The job borrows the input: the client is released here, on the
  // runtime, never by a pool thread after the awaiting task is gone.
  const HeartbeatInput in = std::move(input);
  auto job = [&in] {
    const account::HeartbeatRequest request{in.pairing.device_id, in.reachability, in.account_wanted};
    return account::heartbeat(*in.client, in.pairing.agent_token, request);
  };
  auto task = run_blocking(std::move(job));
  co_return co_await std::move(task);
}

AgentOptions AgentOptions::from_environment() {
  AgentOptions o;
  o.supervised = env_present("QUILLSTONE_SUPERVISED");
  o.replacing = env_present("QUILLSTONE_REPLACING");
  o.thresholds = memory::limit_mb();
  // Fills the seams at once, so a caller gets working defaults it can still replace one by one.
  complete(o);
  return o;
}

Task<Result<void>> run(local::Config config, AgentOptions options) {
  complete(options);
  // The options move into the state, so from here on they are read through `o`; `options` is moved
  // from.
  auto owned = std::make_unique<detail::AgentState>(std::move(options));
  detail::AgentState& s = *owned;
  const AgentOptions& o = s.options;

  s.supervised = o.supervised;
  if (!o.neighbours.sessions) co_return fail("the agent has no viewer sessions wired");
  if (config.link_confirmation_pending) co_return fail("confirm the linked account in the Quillstone app first");
  // Comes before the pairing checks, so a second start reports the running host first, whether or
  // not this computer is paired.
  auto listener = co_await claim_instance(o);
  if (!listener) co_return fail(std::move(listener).error());
  // Keeping the listener in the state holds the port until `run` ends.
  s.instance_listener = std::move(*listener);
  if (!config.pairing) co_return fail("this computer is not paired yet; run `quillstone-host pair <CODE>` first");
  if (!config.pairing->realtime)
    co_return fail(
        "the backend did not provide signaling details (is Supabase configured on the server?); re-pair against a "
        "configured deployment");
  s.pairing = *config.pairing;
  s.settings = StreamSettings{config.max_fps, config.max_bitrate_kbps, config.encoder, config.match_display};

  auto client = o.service_client(config.api_base);
  if (!client) co_return fail(std::move(client).error());
  s.service_client = std::move(*client);
  // The client and the input link can fail, so both come before muting, port mapping and
  // signalling, which would otherwise already be running when `run` gives up.
  auto input = o.neighbours.start_input();
  if (!input) co_return fail(std::move(input).error());
  s.input = std::move(*input);
  auto executor = co_await asio::this_coro::executor;
  o.neighbours.speaker_mute(executor);
  o.neighbours.port_mapping->start(executor, s.pairing.device_id);
  s.signaling.emplace(o.start_signaling(executor, s.pairing));

  auto [signals_tx, signals_rx] = channel<protocol::SignalMessage>(kSessionSignalRoom);
  auto [ends_tx, ends_rx] = channel<std::string>(kSessionEndRoom);
  // The state keeps a sender of each queue and sessions get copies, so neither queue loses its
  // last sender when a session goes.
  s.session_signals = std::move(signals_tx);
  s.session_ends = std::move(ends_tx);

  QS_INFO(kTarget, "host \"{}\" online as {} (channel {})", protocol::escape_for_log(s.pairing.device_name),
          protocol::escape_for_log(s.pairing.device_id), protocol::escape_for_log(s.pairing.signaling_channel));

  const Instant now = s.clock.now();
  // Set to now, not one period ahead, so the first heartbeat, status write and memory check are
  // due as soon as the loop starts.
  s.heartbeat_deadline = now;
  s.status.device_id = s.pairing.device_id;
  s.status.pid = static_cast<std::uint32_t>(::getpid());
  s.status.reachability = local::reachability::Reachability::initial();
  s.next_status_tick = now;
  s.next_memory_tick = now;
  auto read_email = o.read_account_email(s.pairing.device_id);
  // Signalling already runs during this wait; what arrives meanwhile stays in the incoming queue
  // until the loop reads it.
  s.account_email = co_await std::move(read_email);
  s.account_wanted = true;

  // The loop borrows the state by reference but owns both receivers.
  auto loop = detail::agent_loop(s, std::move(signals_rx), std::move(ends_rx));
  co_return co_await std::move(loop);
}

}  // namespace qs::host::agent
