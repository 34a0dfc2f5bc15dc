// Feeds an ICE agent arbitrary datagrams (raw, or wrapped as STUN requests
// and answers that pass its integrity check, so that the attributes reach
// the checks' logic), candidate lines and the passing of time, and drains
// its output after each step.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/ice/agent.h"
#include "transport/ice/stun.h"

using namespace qs;
using namespace qs::ice;
using transport::IpAddr;
using transport::SocketAddr;

namespace {

// A cursor over borrowed input that never reads past the end: byte() gives 0 and take() gives
// fewer bytes once the data runs out, so callers need no length checks.
struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  Bytes take(std::size_t k) {
    // Clamped before the pointer arithmetic, because p + k beyond the buffer would already be
    // undefined.
    k = std::min(k, n);
    Bytes b(p, p + k);
    p += k;
    n -= k;
    return b;
  }
};

// Opens no real socket. Each bind succeeds with the next id, counting from 1, and reports port
// 40000 when port 0 is requested, as the bind list below does.
class Binder final : public SocketBinder {
 public:
  error::Result<BoundSocket> bind(const SocketAddr& a) override {
    return BoundSocket{next_++, SocketAddr(IpAddr::v4(192, 0, 2, 1), a.port() ? a.port() : 40000), {IpAddr::v4(192, 0, 2, 1)}};
  }
  void close(SocketId) override {}

 private:
  SocketId next_ = 1;
};

// The first peer matches the remote candidate added at the start, and the last is also the
// configured STUN server.
const SocketAddr kPeers[] = {SocketAddr(IpAddr::v4(198, 51, 100, 7), 5000),
                             SocketAddr(IpAddr::v4(198, 51, 100, 8), 5001),
                             SocketAddr(IpAddr::v4(203, 0, 113, 50), 3478)};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  Binder binder;
  AgentConfig cfg;
  cfg.controlling = in.byte() & 1;
  cfg.tie_breaker = 42;
  cfg.ufrag = "LOCL";
  cfg.pwd = "localpasswordlocalpassword";
  cfg.bind_list = {SocketAddr(IpAddr(), 0)};
  cfg.stun_servers = {StunServer{kPeers[2], "stun:203.0.113.50"}};
  Agent agent(cfg, binder);
  Instant now{std::chrono::hours(1)};
  (void)agent.gather(now);
  (void)agent.set_remote_credentials({"REMO", "remotepasswordremotepassword"}, now);
  (void)agent.add_remote_candidate("candidate:1 1 udp 2130706431 198.51.100.7 5000 typ host", now);

  std::size_t steps = 0;
  // At most 255 steps run, since the count is raised before the comparison. Each step takes at
  // least the op byte, so the input always shrinks.
  while (in.n > 0 && ++steps < 256) {
    // One byte makes several choices. For example, 80 gives 80 % 3 = 2, the third peer, and (80 >>
    // 2) % 6 = 2, an answer; its 0x40 bit is set, so that is an error answer.
    const std::uint8_t op = in.byte();
    const SocketAddr from = kPeers[op % 3];
    const std::size_t len = in.byte();
    switch ((op >> 2) % 6) {
      case 0:  // raw datagram
        // Socket 1 is the id Binder hands to the first bind.
        agent.handle_input(now, 1, from, in.take(len));
        break;
      case 1: {  // an authenticated request with fuzzed attributes
        stun::Message m(stun::Class::Request, stun::kBinding);
        m.add_text(stun::attr::kUsername, "LOCL:REMO");
        const Bytes body = in.take(len);
        // Two bytes give the type and the third the length, but the value starts at that third
        // byte and the step stays 3, so attributes overlap. For 00 25 04 11 22 33, the first is
        // type 0x0025 with value 04 11 22 33, and the second is type 0x1122 with value 33.
        for (std::size_t i = 0; i + 2 < body.size(); i += 3)
          m.add(static_cast<std::uint16_t>((body[i] << 8) | body[i + 1]),
                ByteView(body).subspan(i + 2, std::min<std::size_t>(body[i + 2] % 9, body.size() - i - 2)));
        agent.handle_input(now, 1, from, m.encode(stun::Protection::integrity(stun::short_term_key(cfg.pwd))));
        break;
      }
      case 2: {  // an answer with a transaction id we may have used
        stun::TransactionId tid{};
        const Bytes t = in.take(12);
        // A short take leaves the remaining id bytes zero.
        std::copy(t.begin(), t.end(), tid.begin());
        stun::Message m(op & 0x40 ? stun::Class::ErrorResponse : stun::Class::SuccessResponse, stun::kBinding, tid);
        if (op & 0x40) m.add_error_code(in.byte() & 1 ? 487 : 400);
        m.add_xor_address(stun::attr::kXorMappedAddress, from);
        // Answers are keyed with the remote password, whereas requests to this agent are keyed
        // with its own.
        agent.handle_input(now, 1, from, m.encode(stun::Protection::integrity(stun::short_term_key("remotepasswordremotepassword"))));
        break;
      }
      case 3: {  // a candidate line
        const Bytes t = in.take(len);
        (void)agent.add_remote_candidate(std::string(t.begin(), t.end()), now);
        break;
      }
      case 4:
        // One step moves time by 0 to 10200 ms.
        now += std::chrono::milliseconds(len * 40);
        agent.handle_timeout(now);
        break;
      case 5:
        if (len & 1) (void)agent.restart(now);
        else (void)agent.send(now, in.take(len));
        break;
    }
    int guard = 0;
    // A Timeout means there is nothing more to hand out for now, so draining stops there. Over
    // 100000 other outputs in one step counts as an endless loop.
    while (auto o = agent.poll_output()) {
      if (std::holds_alternative<Timeout>(*o)) break;
      if (++guard > 100000) std::abort();
    }
  }
  (void)agent.stats();
  return 0;
}
