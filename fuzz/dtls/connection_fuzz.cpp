// Arbitrary datagrams into a DTLS connection. The input is a role byte
// (even: server, odd: client) followed by datagrams, each a 2-byte big-endian
// length and that many bytes; between datagrams the clock moves on by the
// low bits of the length so that retransmission timers fire as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transport/dtls/connection.h"

namespace {

using namespace qs::dtls;

const Certificate& own() {
  static const Certificate c = Certificate::generate(qs::WallTime(std::chrono::seconds(1'700'000'000))).value();
  return c;
}
const Fingerprint& remote() {
  static const Fingerprint f =
      Certificate::generate(qs::WallTime(std::chrono::seconds(1'700'000'000))).value().fingerprint();
  return f;
}

void drain(Connection& c) {
  for (int i = 0; i < 1000; ++i)
    if (std::holds_alternative<Timeout>(c.poll_output())) return;
  std::abort();  // outputs never run dry
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Config config;
  config.role = data[0] % 2 ? Role::client : Role::server;
  config.certificate = own();
  config.remote_fingerprints = {remote()};
  auto conn = Connection::create(config);
  if (!conn) std::abort();
  qs::Instant now{};
  if (!conn->start(now)) std::abort();
  drain(*conn);
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::size_t len = static_cast<std::size_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    const std::size_t take = len < size - at ? len : size - at;
    (void)conn->handle_input(now, qs::ByteView(data + at, take));
    at += take;
    drain(*conn);
    now += std::chrono::milliseconds(len & 0x0fff);
    conn->handle_timeout(now);
    drain(*conn);
    if (conn->state() == State::connected) {
      const std::uint8_t probe[4] = {1, 2, 3, 4};
      (void)conn->send(qs::ByteView(probe, sizeof probe));
      drain(*conn);
    }
  }
  conn->close();
  drain(*conn);
  return 0;
}
