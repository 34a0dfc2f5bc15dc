// Feeds arbitrary datagrams "from the server" to a TURN client that holds an
// allocation, a permission and a bound channel, and reads each datagram as
// ChannelData too. Input: records of [flags][length][bytes]; flag bit 0
// stamps the client's latest transaction id into a STUN-sized record (so
// that answers reach the response handling), bit 1 moves time on by the
// flag's upper bits in tens of seconds before the record.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/ice/channel_data.h"
#include "transport/ice/demux.h"
#include "transport/ice/stun.h"
#include "transport/ice/turn_client.h"

using namespace qs::ice;
using qs::transport::IpAddr;
using qs::transport::SocketAddr;

namespace {

const SocketAddr kServer(IpAddr::v4_loopback(), 3478);
const SocketAddr kPeer(IpAddr::v4_loopback(), 7000);

// The latest request the client sent, if its last transmit was one.
std::optional<stun::TransactionId> last_request;

void drain(TurnClient& turn) {
  while (auto t = turn.poll_transmit()) {
    auto m = stun::Message::decode(t->payload);
    if (m && m->is_request()) last_request = m->transaction_id();
  }
  while (turn.poll_event()) {
  }
}

// Answers the pending request with an unauthenticated success (the client
// has no credentials, so it accepts one).
void succeed(TurnClient& turn, qs::Instant now, std::uint16_t method) {
  stun::Message ok(stun::Class::SuccessResponse, method, *last_request);
  ok.add_xor_address(stun::attr::kXorRelayedAddress, SocketAddr(IpAddr::v4_loopback(), 50000));
  ok.add_u32(stun::attr::kLifetime, 600);
  turn.handle_input(now, kServer, ok.encode());
  drain(turn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)parse_channel_data({data, size});
  (void)classify_packet({data, size});

  TurnConfig config;
  config.server = kServer;
  TurnClient turn(config);
  qs::Instant now{};
  last_request.reset();
  (void)turn.allocate(now);
  drain(turn);
  succeed(turn, now, stun::kAllocate);
  (void)turn.create_permission(kPeer.ip(), now);
  drain(turn);
  succeed(turn, now, stun::kCreatePermission);
  (void)turn.bind_channel(kPeer, now);
  drain(turn);
  succeed(turn, now, stun::kChannelBind);
  (void)turn.create_permission(IpAddr::v4(127, 0, 0, 2), now);
  drain(turn);

  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t flags = data[at];
    const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(data[at + 1] << 8 | data[at + 2]),
                                                  size - at - 3);
    std::vector<std::uint8_t> record(data + at + 3, data + at + 3 + len);
    at += 3 + len;
    if (flags & 2) {
      now += std::chrono::seconds(10 * (flags >> 2));
      turn.handle_timeout(now);
      drain(turn);
    }
    if ((flags & 1) && record.size() >= stun::kHeaderSize && last_request)
      std::memcpy(record.data() + 8, last_request->data(), 12);
    turn.handle_input(now, kServer, record);
    drain(turn);
    (void)turn.send(kPeer, record, now);
    drain(turn);
  }
  turn.close(now);
  drain(turn);
  return 0;
}
